// A reload as a plan: the running configuration and the one read again,
// reconciled into what happens to each tunnel and to the top-level settings.
#include "tunnel/reload_plan.hpp"

#include "tunnel/address.hpp"

namespace corvex::tunnel {

namespace {

const std::vector<config::Tunnel>& tunnelsOf(const config::Config& config) {
  static const std::vector<config::Tunnel> kNone;
  return config.Tunnels ? *config.Tunnels : kNone;
}

// The first running tunnel on `key` that no wanted tunnel has taken yet.
std::optional<std::size_t> takeRunning(const std::vector<config::Tunnel>& running,
                                       const std::string& key, std::vector<bool>& taken) {
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (!taken[i] && listenKey(running[i].Listen) == key) {
      taken[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

TunnelStep stepFor(const config::Tunnel* running, const config::Tunnel& wanted, bool usable) {
  if (running == nullptr) return usable ? TunnelStep::Open : TunnelStep::Skip;
  if (!usable) return TunnelStep::Hold;
  return *running == wanted ? TunnelStep::Keep : TunnelStep::Swap;
}

}  // namespace

std::string listenKey(const config::TCPListen& listen) {
  if (const std::string* path = config::socketFile(listen.Unix)) return "unix:" + *path;
  return addressText(listen.Addr, listen.Port);
}

ReloadPlan planReload(const config::Config& running, const config::Config& wanted,
                      const std::vector<bool>& usable) {
  const std::vector<config::Tunnel>& before = tunnelsOf(running);
  const std::vector<config::Tunnel>& after = tunnelsOf(wanted);
  ReloadPlan plan;
  std::vector<bool> taken(before.size(), false);
  for (std::size_t w = 0; w < after.size(); ++w) {
    const bool fit = w >= usable.size() || usable[w];
    const std::optional<std::size_t> r = takeRunning(before, listenKey(after[w].Listen), taken);
    plan.tunnels.push_back({stepFor(r ? &before[*r] : nullptr, after[w], fit), r, w});
  }
  for (std::size_t r = 0; r < before.size(); ++r) {
    if (!taken[r]) plan.tunnels.push_back({TunnelStep::Drain, r, std::nullopt});
  }
  plan.logChanged = running.Log != wanted.Log;
  plan.metricsChanged = running.Metrics != wanted.Metrics;
  plan.accountChanged = running.User != wanted.User || running.Group != wanted.Group;
  return plan;
}

}  // namespace corvex::tunnel
