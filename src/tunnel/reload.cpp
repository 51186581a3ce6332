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
    listen = acceptBuilt(tls.listenContext(record), result);
    if (!listen) return result;
  }
  std::optional<TlsInUse> connect;
  if (record.Connect.ConnectTLS) {
    connect = acceptBuilt(tls.connectContext(record), result);
    if (!connect) return result;
  }
  if (listen) state.listenTls.replace(std::move(*listen));
  if (connect) state.connectTls.replace(std::move(*connect));
  state.showCertificates(record);
  result.reloaded = true;
  return result;
}

}  // namespace corvex::tunnel
