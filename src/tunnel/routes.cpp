/*
 * Turns configured routes into entries ready to dial and picks one by the server name a client
 * sent. makeRoutes fills the deque first. pickRoute then returns a pointer into it, valid as long
 * as that deque lives.
 */
#include "tunnel/routes.hpp"

#include "core/text.hpp"
#include "tls/allow_list.hpp"
#include "tunnel/address.hpp"

namespace corvex::tunnel {

namespace {

std::vector<std::string> lowerNames(const config::List<std::string>& names) {
  std::vector<std::string> out;
  if (names) {
    for (const std::string& name : *names) out.push_back(text::unicodeLower(name));
  }
  return out;
}

// Checked at start; a child runs what the start checked.
ProxyVersion checkedVersion(const config::Optional<std::string>& text) {
  Result<ProxyVersion> version = proxyVersion(text);
  return version ? *version : ProxyVersion::None;
}

}  // namespace

// Members initialise in declaration order: target, dialTimeout and send read the connect copy, and
// label reads names, so both must stay declared before them.
RouteState::RouteState(const config::Route& route)
    : names(lowerNames(route.ServerNames)),
      connect(route.Connect),
      target(backendTarget(connect)),
      dialTimeout(tunnel::dialTimeout(connect.Timeout)),
      send(checkedVersion(connect.ProxyProtocol)),
      label(names.empty() ? std::string() : names.front()) {}

void makeRoutes(const config::TCPListen& listen, Routes& into) {
  if (!listen.Routes) return;
  for (const config::Route& route : *listen.Routes) into.emplace_back(route);
}

// Order decides: with "*.example.org" listed before "a.example.org", a client naming
// "a.example.org" gets the first.
const RouteState* pickRoute(const Routes& routes, std::string_view serverName) {
  if (serverName.empty()) return nullptr;
  for (const RouteState& route : routes) {
    for (const std::string& name : route.names) {
      if (tls::dnsNameMatches(name, serverName)) return &route;
    }
  }
  return nullptr;
}

}  // namespace corvex::tunnel
