#include "tunnel/settings_check.hpp"

#include "core/exit_status.hpp"
#include "tls/allow_settings.hpp"
#include "tunnel/proxy_settings.hpp"

namespace corvex::tunnel {

namespace {

Status checkTunnel(const config::Tunnel& tunnel) {
  if (auto proxy = proxySettings(tunnel); !proxy) return proxy.error();
  if (auto allow = tls::listenAllowList(tunnel.Listen); !allow) {
    return Error{"listen: " + allow.error().text};
  }
  if (auto allow = tls::connectAllowList(tunnel.Connect); !allow) {
    return Error{"connect: " + allow.error().text};
  }
  return std::nullopt;
}

}  // namespace

MaybeFailure checkTunnelSettings(const config::Config& config) {
  if (!config.Tunnels) return std::nullopt;
  for (const config::Tunnel& tunnel : *config.Tunnels) {
    if (Status failed = checkTunnel(tunnel)) {
      return Failure(kExitSettings, "Invalid settings of tunnel %s.", {tunnel.Name()}, failed);
    }
  }
  return std::nullopt;
}

}  // namespace corvex::tunnel
