// Certificate reload: one running tunnel's files read again and its TLS
// contexts rebuilt, put in place only when every step passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/notice.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// What a reload did to one tunnel.
struct TunnelReload {
  std::string name;
  bool reloaded = false;
  /// Why it keeps its current contexts: the problems found, worded as at
  /// start-up, and the reason a context could not be built.
  std::vector<Notice> problems;
  Status error;
};

/// Reads every certificate, key and CA file of the tunnel again (paths and
/// pass phrases as the running record holds them, never a prompt), builds
/// new contexts for its TLS sides and puts them in place for new
/// connections; live connections keep theirs. On any problem the tunnel
/// keeps its current contexts. Nothing for a tunnel without TLS or whose
/// listener is not open. `index` is the tunnel's place in the configuration.
std::optional<TunnelReload> reloadTunnel(TunnelState& state, std::size_t index,
                                         const TlsSetup& tls);

}  // namespace corvex::tunnel
