// The connect side's TLS context: verification of the backend, client
// certificates, the exact-certificate hook and custom settings; and the
// per-session server name.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/notice.hpp"

namespace corvex::tls {

/// Applies `custom` to a fresh client context and throws that context away:
/// the check a tunnel runs once before it starts. Gives the settings' error.
Status checkClientCustom(std::string_view custom);

/// What building a connect side's context gives.
struct ClientContext {
  std::shared_ptr<SSL_CTX> ctx;  // null when OpenSSL could not make it
  std::vector<Notice> warnings;  // written for every connection that uses it
  Status unusable;               // why `ctx` is null
};

/// Builds the context of the connect side once per tunnel. Nothing in it
/// depends on the connection. It keeps no sessions, so no connection resumes
/// another's, unless `session-reuse` is on: then the sessions of handshakes
/// that passed the checks are kept and offered again (see
/// ClientSessionStore). A `certs` entry that cannot be built adds "Failed to
/// load client certificate and private key: %s - %d." with `tunnelName` and
/// its index; an invalid `custom` string adds "Tunnel %s connect settings is
/// invalid." and the values before the faulty entry stay set.
ClientContext buildClientContext(const config::TCPConnect& connect, std::string_view tunnelName);

/// The name the backend is asked for and checked against: `server-name`,
/// or `address` as written when that is empty.
std::string serverNameOf(const config::TCPConnect& connect);

/// True when `name` is an IPv4 or IPv6 address rather than a host name.
bool isIpAddress(std::string_view name);

/// Sets the server name (see serverNameOf) on one session: SNI and the
/// host-name check for a host name, the address check (no SNI) for an IP
/// address. Fails when the name cannot be checked, an empty one included.
/// Offers a stored session when the context keeps them.
Status prepareClientSession(SSL* ssl, const std::string& name);

/// The dial error for a handshake that failed on the exact-certificate
/// hook ("Failed to verify server certificate"), or nothing.
Status clientHookFailure(const SSL* ssl);

}  // namespace corvex::tls
