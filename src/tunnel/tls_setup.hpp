// Where tunnels turn to TLS: the connect-side check at start, the listen
// side's context and the connect side's context.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/notice.hpp"
#include "tls/resumption.hpp"
#include "transport/tls_context.hpp"

namespace corvex::tunnel {

using transport::TlsContext;

/// What building one side's context gives: the context, or why there is
/// none. Nothing is written here; the caller decides what the findings mean.
struct BuiltTls {
  std::shared_ptr<const TlsContext> context;  // null when `unusable` or `invalid` is set
  /// Problems of the build that were skipped over, in the order found (a
  /// certificate entry or CA text that did not load).
  std::vector<Notice> warnings;
  Status unusable;  // the side cannot work: no certificate, or OpenSSL failed
  Status invalid;   // the side's `custom` settings are invalid
};

/// The three places where a tunnel needs TLS. Tests may put their own
/// functions here; the program uses tlsSetup().
struct TlsSetup {
  /// For every connect side with `tls` set (the tunnel's own and its
  /// routes'), once before the listener opens: the error of invalid custom
  /// settings, or nothing.
  std::function<Status(const config::TCPConnect& connect)> checkConnect;
  /// When the listen side has certificates: the context of the TLS
  /// listener, built once per tunnel (and again on a reload), whose sessions
  /// resume as `resumption` says.
  std::function<BuiltTls(const config::Tunnel& tunnel, const tls::SessionResumption& resumption)>
      listenContext;
  /// For every connect side with `tls` set, once before the listener opens
  /// (and again on a reload): the context of the TLS dial, shared by every
  /// client's dial; `tunnelName` names the tunnel in its warnings.
  std::function<BuiltTls(const config::TCPConnect& connect, const std::string& tunnelName)>
      connectContext;
};

/// The program's TLS functions.
TlsSetup tlsSetup();

}  // namespace corvex::tunnel
