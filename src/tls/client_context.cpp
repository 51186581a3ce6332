// The connect side's TLS context: verification of the backend, client
// certificates, the exact-certificate hook and custom settings; and the
// per-session server name.
#include "tls/client_context.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls/allow_settings.hpp"
#include "tls/certificate_choice.hpp"
#include "tls/client_sessions.hpp"
#include "tls/custom.hpp"
#include "tls/key_pair.hpp"
#include "tls/ossl.hpp"
#include "tls/verify.hpp"

namespace corvex::tls {

namespace {

SslCtxPtr newClientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // No cache unless the connect side asks for reuse (enableSessionReuse):
  // a client session is then never stored, so none is ever offered.
  if (ctx) SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// A bad entry costs only itself: it adds a warning and the loop goes on. The index in the warning
// is the place in `Certs`, not in the result, so with entries 0 and 2 good and 1 bad, two pairs
// come back and the warning names 1.
std::vector<KeyPair> loadClientCertificates(const config::TCPConnect& connect,
                                            std::string_view tunnelName,
                                            std::vector<Notice>& warnings) {
  std::vector<KeyPair> pairs;
  if (!connect.Certs) return pairs;
  for (std::size_t i = 0; i < connect.Certs->size(); ++i) {
    const auto& entry = (*connect.Certs)[i];
    auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
    if (!pair) {
      warnings.push_back({"Failed to load client certificate and private key: %s - %d.",
                          {std::string(tunnelName), i},
                          pair.error()});
      continue;
    }
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

// The backend is checked against the CA files of the connect side when it
// lists any, else against the system's trusted roots.
Status setRootPool(SSL_CTX* ctx, const config::TCPConnect& connect, std::vector<Notice>& warnings) {
  // `CACerts` decides whether a private pool is used, while the certificates themselves come from
  // `CADatas`. This branch returns without touching the system's roots, so a listed file that
  // yields nothing never brings them back in.
  if (connect.CACerts && !connect.CACerts->empty()) {
    if (!useCaPool(ctx, caPoolCertificates(connect.CADatas, warnings))) {
      return Error{"cannot build the root CA pool: " + lastOpenSslError()};
    }
    return std::nullopt;
  }
  // A failure here is not fatal, but its entry must leave OpenSSL's error queue, or a later
  // lastOpenSslError could report it for an unrelated step.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  return std::nullopt;
}

}  // namespace

Status checkClientCustom(std::string_view custom) {
  const SslCtxPtr ctx = newClientContext();
  if (!ctx) return Error{"cannot create a TLS client context: " + lastOpenSslError()};
  return applyCustom(custom, ctx.get());
}

ClientContext buildClientContext(const config::TCPConnect& connect, std::string_view tunnelName) {
  ClientContext result;
  SslCtxPtr ctx = newClientContext();
  if (!ctx) {
    result.unusable = Error{"cannot create a TLS client context: " + lastOpenSslError()};
    return result;
  }
  std::vector<KeyPair> pairs = loadClientCertificates(connect, tunnelName, result.warnings);
  if (!pairs.empty()) {
    if (Status failed = useCertificates(ctx.get(), std::move(pairs), CertificateRole::Client)) {
      result.unusable = failed;
      return result;
    }
  }

  // Checked at start; a reloaded file with a bad entry lists nobody.
  Result<AllowList> allow = connectAllowList(connect);
  AllowList allowed = allow ? std::move(*allow) : AllowList{};
  if (connect.ServerVerify == "skip") {
    // Only a public key can be checked in a chain nobody verifies.
    SSL_CTX_set_verify(ctx.get(), allowed.empty() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    if (!allowed.empty()) installPeerCheck(ctx.get(), {false, false, {}, std::move(allowed)});
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (Status failed = setRootPool(ctx.get(), connect, result.warnings)) {
      result.unusable = failed;
      return result;
    }
    const bool pinned = connect.ServerVerify == "cert";
    if (pinned || !allowed.empty()) {
      installPeerCheck(
          ctx.get(),
          {true, pinned, pinned ? pinnedBlocks(connect.CADatas) : std::vector<std::string>{},
           std::move(allowed)});
    }
  }

  if (connect.SessionReuse.value_or(false)) enableSessionReuse(ctx.get());

  if (Status invalid = applyCustom(connect.Custom, ctx.get())) {
    result.warnings.push_back(
        {"Tunnel %s connect settings is invalid.", {std::string(tunnelName)}, invalid});
  }
  result.ctx = std::shared_ptr<SSL_CTX>(ctx.release(), SSL_CTX_free);
  return result;
}

std::string serverNameOf(const config::TCPConnect& connect) {
  return connect.ServerName.empty() ? connect.Addr : connect.ServerName;
}

// inet_pton needs a terminated string, hence the copy; the buffer has the IPv6 size, which is
// enough for both families. "::1" passes the second call, while "[::1]" and "127.1" fail both and
// count as host names.
bool isIpAddress(std::string_view name) {
  const std::string text(name);
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

Status prepareClientSession(SSL* ssl, const std::string& name) {
  // The context's one server name is the one its stored sessions were made
  // with.
  offerStoredSession(ssl);
  const bool verifying = SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE && verifiesChain(ssl);
  if (name.empty()) {
    // Without a name a verified chain would prove nothing about who the
    // backend is.
    if (verifying) return Error{"no server name to verify the backend certificate against"};
    return std::nullopt;
  }
  if (isIpAddress(name)) {
    if (verifying && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Error{"cannot check the server address " + name + ": " + lastOpenSslError()};
    }
    return std::nullopt;
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Error{"cannot send the server name " + name + ": " + lastOpenSslError()};
  }
  if (verifying && SSL_set1_host(ssl, name.c_str()) != 1) {
    return Error{"cannot check the server name " + name + ": " + lastOpenSslError()};
  }
  return std::nullopt;
}

// The allow list is asked first, so its message wins if both checks failed. Nothing means that
// neither hook check was the cause and the caller must look elsewhere for the error.
Status clientHookFailure(const SSL* ssl) {
  if (peerNotAllowed(ssl)) return Error{"peer not allowed"};
  if (failedPinnedCheck(ssl)) return Error{"Failed to verify server certificate"};
  return std::nullopt;
}

}  // namespace corvex::tls
