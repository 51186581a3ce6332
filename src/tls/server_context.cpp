// The listen side's TLS context: server certificates, the client-certificate
// policy, the client CA pool, the exact-certificate hook and custom settings.
#include "tls/server_context.hpp"

#include <openssl/err.h>

#include "core/text.hpp"
#include "tls/allow_settings.hpp"
#include "tls/certificate_choice.hpp"
#include "tls/custom.hpp"
#include "tls/key_pair.hpp"
#include "tls/verify.hpp"

namespace corvex::tls {

namespace {

// Sessions resumed by a client are bound to this context; OpenSSL refuses
// to resume a session with client verification on without one.
constexpr unsigned char kSessionIdContext[] = "corvex";

Error failure(const char* what) { return Error{std::string(what) + ": " + lastOpenSslError()}; }

std::vector<KeyPair> loadCertificates(const config::TCPListen& listen,
                                      std::vector<Notice>& warnings) {
  std::vector<KeyPair> pairs;
  if (!listen.Certs) return pairs;
  for (const auto& entry : *listen.Certs) {
    auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
    if (!pair) {
      warnings.push_back(
          {"Failed to load server certificate: %s.", {entry.CertFile}, pair.error()});
      continue;
    }
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

int verifyMode(ClientAuthPolicy policy, bool pinned) {
  switch (policy) {
    case ClientAuthPolicy::None:
      return SSL_VERIFY_NONE;
    case ClientAuthPolicy::Request:
    case ClientAuthPolicy::VerifyIfGiven:
      // A pin or an allow-list cannot match a certificate that was not
      // sent, so with one a client without a certificate fails like any
      // mismatch.
      return pinned ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    case ClientAuthPolicy::RequireAny:
    case ClientAuthPolicy::RequireAndVerify:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

bool verifiesChain(ClientAuthPolicy policy) {
  return policy == ClientAuthPolicy::VerifyIfGiven || policy == ClientAuthPolicy::RequireAndVerify;
}

// The pool both verifies client chains and names the acceptable CAs in the
// certificate request. Without a pool, chains are checked against the
// system's trusted roots.
Status setClientCaPool(SSL_CTX* ctx, const config::TCPListen& listen,
                       std::vector<Notice>& warnings) {
  if (!listen.CADatas || listen.CADatas->empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    return std::nullopt;
  }
  const std::vector<X509Ptr> certs = caPoolCertificates(listen.CADatas, warnings);
  if (!useCaPool(ctx, certs)) return failure("cannot build the client CA pool");
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names == nullptr) return failure("cannot build the client CA list");
  for (const X509Ptr& cert : certs) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get()));
    if (name == nullptr || sk_X509_NAME_push(names, name) == 0) {
      X509_NAME_free(name);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return failure("cannot build the client CA list");
    }
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // the context takes the list over
  return std::nullopt;
}

}  // namespace

ClientAuthPolicy clientAuthPolicy(std::string_view clientAuth) {
  const std::string word = text::unicodeLower(clientAuth);
  if (word == "request") return ClientAuthPolicy::Request;
  if (word == "any") return ClientAuthPolicy::RequireAny;
  if (word == "optional") return ClientAuthPolicy::VerifyIfGiven;
  if (word == "required") return ClientAuthPolicy::RequireAndVerify;
  return ClientAuthPolicy::None;  // "no" and every unknown word
}

ServerContext buildServerContext(const config::TCPListen& listen,
                                 const SessionResumption& resumption) {
  ServerContext result;
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    result.unusable = failure("cannot create a TLS server context");
    return result;
  }
  std::vector<KeyPair> pairs = loadCertificates(listen, result.warnings);

  const ClientAuthPolicy policy = clientAuthPolicy(listen.ClientAuth);
  const bool pinned = listen.ClientVerify == "cert";
  // Checked at start; a reloaded file with a bad entry lists nobody.
  Result<AllowList> allow = listenAllowList(listen);
  AllowList allowed = allow ? std::move(*allow) : AllowList{};
  // A client without a certificate matches no pin and no allow-list.
  SSL_CTX_set_verify(ctx.get(), verifyMode(policy, pinned || !allowed.empty()), nullptr);
  SSL_CTX_set_session_id_context(ctx.get(), kSessionIdContext, sizeof kSessionIdContext - 1);
  if (Status failed = setClientCaPool(ctx.get(), listen, result.warnings)) {
    result.unusable = failed;
    return result;
  }
  installPeerCheck(ctx.get(), {verifiesChain(policy), pinned,
                               pinned ? pinnedBlocks(listen.CADatas) : std::vector<std::string>{},
                               std::move(allowed)});

  if (Status invalid = applyCustom(listen.Custom, ctx.get())) {
    result.invalidCustom = invalid;
    return result;
  }
  applyResumption(ctx.get(), resumption);
  if (pairs.empty()) {
    result.unusable = Error{"no server certificate could be loaded"};
    return result;
  }
  if (Status failed = useCertificates(ctx.get(), std::move(pairs), CertificateRole::Server)) {
    result.unusable = failed;
    return result;
  }
  result.ctx = std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
  return result;
}

}  // namespace corvex::tls
