// Where tunnels turn to TLS: the connect-side check at start, the listen
// side's context and the connect side's context.
#include "tunnel/tls_setup.hpp"

#include "tls/client_context.hpp"
#include "tls/server_context.hpp"

namespace corvex::tunnel {

namespace {

Status checkConnectSettings(const config::TCPConnect& connect) {
  return tls::checkClientCustom(connect.Custom);
}

BuiltTls buildListenContext(const config::Tunnel& tunnel,
                            const tls::SessionResumption& resumption) {
  tls::ServerContext built = tls::buildServerContext(tunnel.Listen, resumption);
  BuiltTls result;
  result.warnings = std::move(built.warnings);
  result.invalid = std::move(built.invalidCustom);
  result.unusable = std::move(built.unusable);
  if (built.ctx) result.context = std::make_shared<const TlsContext>(TlsContext{built.ctx, {}, {}});
  return result;
}

// The connect side's warnings go with the context: every connection that
// uses it writes them again.
BuiltTls buildConnectContext(const config::TCPConnect& connect, const std::string& tunnelName) {
  tls::ClientContext built = tls::buildClientContext(connect, tunnelName);
  BuiltTls result;
  if (built.unusable) {
    result.unusable = std::move(built.unusable);
    return result;
  }
  TlsContext context;
  context.ctx = std::move(built.ctx);
  context.prepare = [name = tls::serverNameOf(connect)](SSL* session) {
    return tls::prepareClientSession(session, name);
  };
  context.failureReason = [](SSL* session) { return tls::clientHookFailure(session); };
  context.warnings = std::move(built.warnings);
  result.context = std::make_shared<const TlsContext>(std::move(context));
  return result;
}

}  // namespace

TlsSetup tlsSetup() {
  return TlsSetup{checkConnectSettings, buildListenContext, buildConnectContext};
}

}  // namespace corvex::tunnel
