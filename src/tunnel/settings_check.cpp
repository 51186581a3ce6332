#include "tunnel/settings_check.hpp"

#include "core/exit_status.hpp"
#include "tunnel/proxy_settings.hpp"
#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {

namespace {

Status checkTunnel(const config::Tunnel& tunnel) {
  if (auto proxy = proxySettings(tunnel); !proxy) return proxy.error();
  if (Status failed = checkSocketFiles(tunnel)) return failed;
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
