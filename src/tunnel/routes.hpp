// Routing by server name: a tunnel's routes, each a set of names and the
// backend they reach, and the pick of one for a client's name.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/proxy_settings.hpp"
#include "tunnel/tls_slot.hpp"

namespace corvex::tunnel {

/// One route as every connection dials it, taken apart once.
struct RouteState {
  explicit RouteState(const config::Route& route);

  const std::vector<std::string> names;  // lower case; "*." matches one label
  const config::TCPConnect connect;
  const DialTarget target;
  const std::chrono::nanoseconds dialTimeout;
  const ProxyVersion send;
  const std::string label;  // names the route in the log: its first name
  TlsSlot tls;              // the dial's context when `connect` speaks TLS
};

/// Routes keep their place once made: their TLS slots are shared by live
/// connections.
using Routes = std::deque<RouteState>;

/// The routes of `listen`, in order.
void makeRoutes(const config::TCPListen& listen, Routes& into);

/// The first route with a name that matches `serverName`; null when none
/// does or the client named nothing.
const RouteState* pickRoute(const Routes& routes, std::string_view serverName);

}  // namespace corvex::tunnel
