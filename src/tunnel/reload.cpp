// Reloading a running tunnel's settings: the configuration read again, and
// the TLS contexts of new settings, taken only when every step passed.
#include "tunnel/reload.hpp"

#include "tls/load_files.hpp"

namespace corvex::tunnel {

namespace {

// A rebuilt context is taken only when its build found nothing to skip over:
// a certificate the old context has must not go missing from the new one.
std::optional<TlsInUse> acceptBuilt(BuiltTls built, TunnelReload& result) {
  for (Notice& warning : built.warnings) result.problems.push_back(std::move(warning));
  if (built.context) {
    for (const Notice& warning : built.context->warnings) {
      result.problems.push_back(warning);
    }
  }
  if (!built.context) {
    result.invalid = built.invalid.has_value() && !built.unusable;
    result.error = built.unusable ? built.unusable : built.invalid;
    return std::nullopt;
  }
  if (!result.problems.empty()) return std::nullopt;
  return TlsInUse{std::move(built.context), std::nullopt};
}

bool buildConnect(const config::TCPConnect& connect, TlsSlot& slot, const std::string& name,
                  const TlsSetup& tls, TunnelReload& result) {
  if (!connect.ConnectTLS) return true;
  if (Status invalid = tls.checkConnect(connect)) {
    result.invalid = true;
    result.error = std::move(invalid);
    return false;
  }
  std::optional<TlsInUse> built = acceptBuilt(tls.connectContext(connect, name), result);
  if (built) slot.replace(std::move(*built));
  return built.has_value();
}

}  // namespace

TunnelReload buildReloadedContexts(TunnelState& fresh, const TlsSetup& tls) {
  TunnelReload result;
  result.name = fresh.name;
  // Nothing shares `fresh` yet: its slots are filled as each build passes.
  if (fresh.listensWithTls()) {
    std::optional<TlsInUse> listen =
        acceptBuilt(tls.listenContext(fresh.tunnel, fresh.resumption()), result);
    if (!listen) return result;
    fresh.listenTls.replace(std::move(*listen));
  }
  // The tunnel's own connect side first, then its routes', in order.
  if (!buildConnect(fresh.tunnel.Connect, fresh.connectTls, fresh.name, tls, result)) {
    return result;
  }
  for (RouteState& route : fresh.routes) {
    if (!buildConnect(route.connect, route.tls, fresh.name, tls, result)) return result;
  }
  fresh.showCertificates(fresh.tunnel);
  result.reloaded = true;
  return result;
}

ReadAgain rereadCertificates(const config::Config& running, const std::vector<bool>& listening) {
  ReadAgain read{running, {}, {}};
  if (!read.config.Tunnels) return read;
  std::vector<config::Tunnel>& tunnels = *read.config.Tunnels;
  read.usable.assign(tunnels.size(), true);
  read.problems.resize(tunnels.size());
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i >= listening.size() || !listening[i]) continue;
    config::Tunnel record = tunnels[i];
    if (tls::reloadTunnelFiles(record, i, read.problems[i])) {
      tunnels[i] = std::move(record);
    } else {
      read.usable[i] = false;
    }
  }
  return read;
}

}  // namespace corvex::tunnel
