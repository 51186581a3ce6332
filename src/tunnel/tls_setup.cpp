// Where tunnels turn to TLS: the connect-side check at start, the listen
// side's context and the connect side's context.
#include "tunnel/tls_setup.hpp"

#include "core/exit_status.hpp"
#include "tls/client_context.hpp"
#include "tls/server_context.hpp"

namespace corvex::tunnel {

namespace {

void checkConnectSettings(const config::Tunnel& tunnel, const report::Reporter& reporter) {
  if (Status invalid = tls::checkClientCustom(tunnel.Connect.Custom)) {
    reporter.abort(*invalid, kExitSettings, "Tunnel %s connect settings is invalid.",
                   {tunnel.Name()});
  }
}

// The listen side's warnings are written once: its context is built once.
Result<TlsContext> buildListenContext(const config::Tunnel& tunnel,
                                      const report::Reporter& reporter) {
  tls::ServerContext built = tls::buildServerContext(tunnel.Listen);
  tls::writeWarnings(built.warnings, reporter.mono());
  if (built.invalidCustom) {
    reporter.abort(*built.invalidCustom, kExitSettings, "Tunnel %s listen settings is invalid.",
                   {tunnel.Name()});
  }
  if (built.unusable) return *built.unusable;
  TlsContext context;
  context.ctx = std::move(built.ctx);
  return context;
}

Result<TlsContext> buildConnectContext(const config::Tunnel& tunnel,
                                       const report::Reporter& /*reporter*/) {
  tls::ClientContext built = tls::buildClientContext(tunnel.Connect, tunnel.Name());
  if (built.unusable) return *built.unusable;
  TlsContext context;
  context.ctx = std::move(built.ctx);
  context.prepare = [name = tls::serverNameOf(tunnel.Connect)](SSL* session) {
    return tls::prepareClientSession(session, name);
  };
  context.failureReason = [](SSL* session) { return tls::clientHookFailure(session); };
  context.warnings = std::move(built.warnings);
  return context;
}

}  // namespace

TlsSetup tlsSetup() {
  return TlsSetup{checkConnectSettings, buildListenContext, buildConnectContext};
}

}  // namespace corvex::tunnel
