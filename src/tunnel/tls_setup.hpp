// Where tunnels turn to TLS: the connect-side check at start, the listen
// side's context and the connect side's context.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "report/messages.hpp"
#include "tls/context_warning.hpp"

namespace corvex::tunnel {

/// A TLS context ready for sessions, shared by every session made from it.
struct TlsContext {
  std::shared_ptr<SSL_CTX> ctx;
  /// Settings each new session needs on top of the context (server name,
  /// host check, data for the verification hooks); may be empty.
  std::function<Status(SSL* session)> prepare;
  /// The reason a failed handshake gives instead of OpenSSL's own text (for
  /// example a verification hook's error); may be empty or give nothing.
  std::function<Status(SSL* session)> failureReason;
  /// Warnings of the context's one build that are due again every time a
  /// connection uses it, as if each connection had built its own.
  std::vector<tls::Warning> warnings{};
};

/// The three places where a tunnel needs TLS. Tests may put their own
/// functions here; the program uses tlsSetup().
struct TlsSetup {
  /// When the connect side has `tls` set, once per tunnel before its listener
  /// opens. Ends the process itself when the settings are invalid.
  std::function<void(const config::Tunnel& tunnel, const report::Reporter& reporter)> checkConnect;
  /// When the listen side has certificates: the context of the TLS
  /// listener, built once per tunnel. An error fails the listen.
  std::function<Result<TlsContext>(const config::Tunnel& tunnel, const report::Reporter& reporter)>
      listenContext;
  /// When the connect side has `tls` set, once per tunnel before its
  /// listener opens: the context of the TLS dial, shared by every client's
  /// dial. An error fails each of those dials.
  std::function<Result<TlsContext>(const config::Tunnel& tunnel, const report::Reporter& reporter)>
      connectContext;
};

/// The program's TLS functions.
TlsSetup tlsSetup();

}  // namespace corvex::tunnel
