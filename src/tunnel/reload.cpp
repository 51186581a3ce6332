// Certificate reload: one running tunnel's files read again and its TLS
// contexts rebuilt, put in place only when every step passed.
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
    result.error = built.unusable ? built.unusable : built.invalid;
    return std::nullopt;
  }
  if (!result.problems.empty()) return std::nullopt;
  return TlsInUse{std::move(built.context), std::nullopt};
}

}  // namespace

std::optional<TunnelReload> reloadTunnel(TunnelState& state, std::size_t index,
                                         const TlsSetup& tls) {
  if (!state.usesTls() || !state.listening.load()) return std::nullopt;
  TunnelReload result;
  result.name = state.name;
  config::Tunnel record = state.tunnel;
  if (!tls::reloadTunnelFiles(record, index, result.problems)) return result;

  std::optional<TlsInUse> listen;
  if (state.listensWithTls()) {
    listen = acceptBuilt(tls.listenContext(record, state.resumption()), result);
    if (!listen) return result;
  }
  // The tunnel's own connect side first, then its routes', in order.
  std::vector<std::pair<TlsSlot*, TlsInUse>> connects;
  const auto rebuild = [&](const config::TCPConnect& connect, TlsSlot& slot) {
    if (!connect.ConnectTLS) return true;
    std::optional<TlsInUse> built = acceptBuilt(tls.connectContext(connect, state.name), result);
    if (built) connects.emplace_back(&slot, std::move(*built));
    return built.has_value();
  };
  if (!rebuild(record.Connect, state.connectTls)) return result;
  for (std::size_t i = 0; i < state.routes.size(); ++i) {
    if (!rebuild((*record.Listen.Routes)[i].Connect, state.routes[i].tls)) return result;
  }
  if (listen) state.listenTls.replace(std::move(*listen));
  for (auto& [slot, inUse] : connects) slot->replace(std::move(inUse));
  state.showCertificates(record);
  result.reloaded = true;
  return result;
}

}  // namespace corvex::tunnel
