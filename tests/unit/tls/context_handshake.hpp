// In-memory TLS handshakes between two contexts (a BIO pair, no sockets),
// and the certificates the context tests share.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "support/certs.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls::testing {

struct HandshakeOutcome {
  bool client = false;  // the client finished its handshake
  bool server = false;  // the server finished, and did not reject afterwards
  long clientVerifyResult = X509_V_OK;
  bool clientSentCertificate = false;
  std::string serverNameSeen;  // the SNI the server received
  SslPtr clientSsl;            // kept for inspection after the handshake
  bool accepted() const { return client && server; }
};

/// Runs both ends of a handshake until neither makes progress; `prepare`
/// sets up the client session before it starts.
inline HandshakeOutcome handshake(SSL_CTX* server, SSL_CTX* client,
                                  const std::function<void(SSL*)>& prepare = {}) {
  HandshakeOutcome out;
  SslPtr s(SSL_new(server));
  SslPtr c(SSL_new(client));
  BIO* sb = nullptr;
  BIO* cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  if (prepare) prepare(c.get());
  int cr = 0;
  int sr = 0;
  bool cFailed = false;
  bool sFailed = false;
  auto step = [](SSL* ssl, int& result, bool& failed) {
    if (failed) return;
    if (result == 1) {
      // After its handshake an end still reads, so it sees the other's
      // late alert (TLS 1.3 verifies the client only after it finished).
      char byte;
      const int n = SSL_read(ssl, &byte, 1);
      const int e = SSL_get_error(ssl, n);
      if (n <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      return;
    }
    result = SSL_do_handshake(ssl);
    const int e = SSL_get_error(ssl, result);
    if (result != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
  };
  for (int round = 0; round < 50; ++round) {
    step(c.get(), cr, cFailed);
    step(s.get(), sr, sFailed);
  }
  ERR_clear_error();
  out.client = cr == 1 && !cFailed;
  out.server = sr == 1 && !sFailed;
  out.clientVerifyResult = SSL_get_verify_result(c.get());
  if (X509* peer = SSL_get0_peer_certificate(s.get())) out.clientSentCertificate = peer != nullptr;
  if (const char* name = SSL_get_servername(s.get(), TLSEXT_NAMETYPE_host_name)) {
    out.serverNameSeen = name;
  }
  out.clientSsl = std::move(c);
  return out;
}

/// A context presenting `files` (and `extraChain` after the leaf), with no
/// verification of its peer: the other end of the contexts under test.
inline SslCtxPtr peerContext(bool serverRole, const test::CertFiles* files,
                             const std::vector<const test::CertFiles*>& extraChain = {}) {
  SslCtxPtr ctx(SSL_CTX_new(serverRole ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (files) {
    SSL_CTX_use_certificate_file(ctx.get(), files->certPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), files->keyPath.c_str(), SSL_FILETYPE_PEM);
    for (const auto* extra : extraChain) {
      BioPtr bio(BIO_new_file(extra->certPath.c_str(), "r"));
      SSL_CTX_add_extra_chain_cert(ctx.get(),
                                   PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
  }
  return ctx;
}

inline config::CertKeyPair certEntry(const test::CertFiles& files) {
  return {files.certPath, files.keyPath, files.certPem(), files.keyPem(), ""};
}

inline config::CertItem caItem(const test::CertFiles& files) {
  return {files.certPath, files.certPem()};
}

}  // namespace corvex::tls::testing
