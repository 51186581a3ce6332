// The certificates a TLS context presents, and which of them one handshake
// uses when there are several.
#include "tls/certificate_choice.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tls/ossl.hpp"

namespace corvex::tls {

namespace {

struct Presented {
  std::vector<KeyPair> pairs;
  CertificateRole role;
};

using ChainPtr =
    std::unique_ptr<STACK_OF(X509),
                    decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })>;

// The certificates after the leaf, as OpenSSL wants them beside it.
ChainPtr extraChain(const KeyPair& pair) {
  ChainPtr chain(sk_X509_new_null());
  if (!chain) return chain;
  for (std::size_t i = 1; i < pair.chain.size(); ++i) {
    X509* cert = pair.chain[i].get();
    X509_up_ref(cert);
    if (sk_X509_push(chain.get(), cert) == 0) {
      X509_free(cert);
      return nullptr;
    }
  }
  return chain;
}

bool issuedByOneOf(const KeyPair& pair, const STACK_OF(X509_NAME) * issuers) {
  for (const X509Ptr& cert : pair.chain) {
    X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (int i = 0; i < sk_X509_NAME_num(issuers); ++i) {
      if (X509_NAME_cmp(issuer, sk_X509_NAME_value(issuers, i)) == 0) return true;
    }
  }
  return false;
}

// Runs once per handshake, after the peer's hello (server) or certificate
// request (client), so the choice can follow what the peer asked for.
int choosePerHandshake(SSL* ssl, void* arg) {
  const auto& presented = *static_cast<const Presented*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::size_t index = chooseCertificate(
      presented.pairs, presented.role, name ? name : "",
      presented.role == CertificateRole::Client ? SSL_get0_peer_CA_list(ssl) : nullptr);
  if (index == 0) return 1;  // the context's default is already in place
  const KeyPair& pair = presented.pairs[index];
  ChainPtr chain = extraChain(pair);
  if (!chain) return 0;
  // Only the chosen one may be offered, whatever its key type.
  SSL_certs_clear(ssl);
  return SSL_use_cert_and_key(ssl, pair.chain.front().get(), pair.key.get(), chain.get(), 1) == 1
             ? 1
             : 0;
}

}  // namespace

std::size_t chooseCertificate(const std::vector<KeyPair>& pairs, CertificateRole role,
                              std::string_view serverName,
                              const STACK_OF(X509_NAME) * acceptedIssuers) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (role == CertificateRole::Server && !serverName.empty() &&
        X509_check_host(pairs[i].chain.front().get(), serverName.data(), serverName.size(), 0,
                        nullptr) == 1) {
      return i;
    }
    if (role == CertificateRole::Client && acceptedIssuers != nullptr &&
        issuedByOneOf(pairs[i], acceptedIssuers)) {
      return i;
    }
  }
  return 0;
}

Status useCertificates(SSL_CTX* ctx, std::vector<KeyPair> pairs, CertificateRole role) {
  if (pairs.empty()) return Error{"no certificate to present"};
  for (const KeyPair& pair : pairs) {
    for (const X509Ptr& cert : pair.chain) readyForSharing(cert.get());
  }
  const KeyPair& first = pairs.front();
  ChainPtr chain = extraChain(first);
  if (!chain || SSL_CTX_use_cert_and_key(ctx, first.chain.front().get(), first.key.get(),
                                         chain.get(), 1) != 1) {
    return Error{"cannot use the certificate: " + lastOpenSslError()};
  }
  if (pairs.size() == 1) return std::nullopt;
  auto presented = std::make_unique<Presented>(Presented{std::move(pairs), role});
  SSL_CTX_set_cert_cb(ctx, choosePerHandshake,
                      ContextOwned<Presented>::set(ctx, std::move(presented)));
  return std::nullopt;
}

}  // namespace corvex::tls
