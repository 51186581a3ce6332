// A reload as a plan: the running configuration and the one read again,
// reconciled into what happens to each tunnel and to the top-level settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"

namespace corvex::tunnel {

/// What a reload does to one tunnel.
enum class TunnelStep {
  Keep,   // the same record: nothing to do
  Swap,   // the same listener, new settings for the clients accepted from now on
  Open,   // a listener the running configuration lacks
  Drain,  // no longer wanted: stops accepting, its relays finish
  Hold,   // wanted with new settings that cannot be used: the running ones stay
  Skip,   // a new tunnel that cannot be used: not opened
};

struct PlannedTunnel {
  TunnelStep step = TunnelStep::Keep;
  std::optional<std::size_t> running;  // index in the running tunnels
  std::optional<std::size_t> wanted;   // index in the tunnels read again
  bool operator==(const PlannedTunnel&) const = default;
};

struct ReloadPlan {
  /// The wanted tunnels in their order (every step but Drain), then the
  /// running tunnels to drain in theirs.
  std::vector<PlannedTunnel> tunnels;
  bool logChanged = false;
  bool metricsChanged = false;
  /// User and group cannot change in a running process.
  bool accountChanged = false;
};

/// What identifies a tunnel's listener across reloads: its socket file, or
/// its address and port as written.
std::string listenKey(const config::TCPListen& listen);

/// Pairs every wanted tunnel with the first running tunnel not yet paired
/// that has the same listener. `usable[i]` false marks wanted tunnel i as
/// unusable (a missing entry counts as usable): a paired one is held, an
/// unpaired one skipped.
ReloadPlan planReload(const config::Config& running, const config::Config& wanted,
                      const std::vector<bool>& usable = {});

}  // namespace corvex::tunnel
