/*
 * Walks the configured tunnels in order and stops at the first setting that fails. Each tunnel
 * passes through a fixed chain of checks: some call parsers from other modules and keep only their
 * error, the others compare keys that must agree with one another. An error travels up as a
 * Status, empty on success, gaining on the way the key path it belongs to and finally the tunnel's
 * name. Nothing is stored between calls.
 */
#include "tunnel/settings_check.hpp"

#include "core/exit_status.hpp"
#include "core/text.hpp"
#include "tls/allow_settings.hpp"
#include "tls/ticket_key_load.hpp"
#include "tunnel/proxy_settings.hpp"
#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {

namespace {

// Shared by the tunnel's own connect side and each route's; `where` is the key path that opens the
// message, so the same fault reads differently for each.
Status checkConnect(const config::TCPConnect& connect, const std::string& where) {
  if (auto version = proxyVersion(connect.ProxyProtocol); !version) {
    return Error{where + ": " + version.error().text};
  }
  if (auto allow = tls::connectAllowList(connect); !allow) {
    return Error{where + ": " + allow.error().text};
  }
  return std::nullopt;
}

// A route's names, and what its connect side may be: a passed-through
// hello is already TLS, so its backend is dialled plain.
Status checkRoute(const config::Route& route, const std::string& where, bool passthrough) {
  if (!route.ServerNames || route.ServerNames->empty()) {
    return Error{where + ": server-names must list at least one name"};
  }
  for (const std::string& name : *route.ServerNames) {
    // Lowered only for the test; the message quotes the name as it was written.
    if (!tls::isDnsPattern(text::unicodeLower(name))) {
      return Error{where + ": server-names: malformed entry \"" + name + "\""};
    }
  }
  if (passthrough && route.Connect.ConnectTLS) {
    return Error{where + ".connect: a passed-through connection is TLS already: tls must be off"};
  }
  return checkConnect(route.Connect, where + ".connect");
}

// A client of a socket file has no source address to check.
Status checkProxyFrom(const config::Tunnel& tunnel) {
  if (tunnel.Listen.ProxyFrom && config::socketFile(tunnel.Listen.Unix) != nullptr) {
    return Error{
        "listen: proxy-from needs a TCP listener: a socket file's clients have no address"};
  }
  return std::nullopt;
}

Status checkRouting(const config::Tunnel& tunnel) {
  const bool passthrough = tunnel.Listen.Passthrough.value_or(false);
  const bool tlsListener = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  if (passthrough && tlsListener) {
    return Error{"listen: passthrough does not end TLS here: certs must be empty"};
  }
  // Tested before the return for absent routes, so it binds a passthrough tunnel without routes
  // too.
  if (passthrough && tunnel.Connect.ConnectTLS) {
    return Error{"connect: a passed-through connection is TLS already: tls must be off"};
  }
  if (!tunnel.Listen.Routes) return std::nullopt;
  // A routes list that is present but empty still has to meet this.
  if (!passthrough && !tlsListener) {
    return Error{
        "listen: routes choose by the server name of a TLS client: they need certs or "
        "passthrough"};
  }
  for (std::size_t i = 0; i < tunnel.Listen.Routes->size(); ++i) {
    // Counted from zero: a bad connect key in the second route is reported under
    // "listen.routes[1].connect".
    const std::string where = "listen.routes[" + std::to_string(i) + "]";
    if (Status failed = checkRoute((*tunnel.Listen.Routes)[i], where, passthrough)) return failed;
  }
  return std::nullopt;
}

// Only a listener that ends TLS issues tickets.
Status checkTicketKeys(const config::Tunnel& tunnel) {
  const bool tlsListener = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  if (tls::ticketKeyFile(tunnel.Listen) != nullptr && !tlsListener) {
    return Error{"listen: ticket-keys are for a TLS listener: certs must not be empty"};
  }
  return std::nullopt;
}

Status checkTunnel(const config::Tunnel& tunnel) {
  // A Result is true on success, a Status on failure, hence the opposite tests in this chain. The
  // order decides which of several faults is reported.
  if (auto proxy = proxySettings(tunnel); !proxy) return proxy.error();
  if (Status failed = checkSocketFiles(tunnel)) return failed;
  if (Status failed = checkProxyFrom(tunnel)) return failed;
  if (auto allow = tls::listenAllowList(tunnel.Listen); !allow) {
    return Error{"listen: " + allow.error().text};
  }
  if (Status failed = checkTicketKeys(tunnel)) return failed;
  if (Status failed = checkConnect(tunnel.Connect, "connect")) return failed;
  return checkRouting(tunnel);
}

}  // namespace

MaybeFailure checkTunnelSettings(const config::Config& config) {
  // A configuration without tunnels passes.
  if (!config.Tunnels) return std::nullopt;
  for (const config::Tunnel& tunnel : *config.Tunnels) {
    if (Status failed = checkTunnel(tunnel)) {
      return Failure(kExitSettings, "Invalid settings of tunnel %s.", {tunnel.Name()}, failed);
    }
  }
  return std::nullopt;
}

}  // namespace corvex::tunnel
