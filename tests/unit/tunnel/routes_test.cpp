/*
 * Turns the configured routes of a listener into route states and looks server names up in them;
 * order decides, and no match gives null.
 */
#include "tunnel/routes.hpp"

#include <gtest/gtest.h>

namespace corvex::tunnel {
namespace {

config::Route route(std::vector<std::string> names, std::int32_t port) {
  config::Route r;
  r.ServerNames = std::move(names);
  r.Connect.Addr = "127.0.0.1";
  r.Connect.Port = port;
  return r;
}

TEST(Routes, TheFirstRouteWithAMatchingNameIsPicked) {
  config::TCPListen listen;
  listen.Routes = config::Items<config::Route>{route({"API.example.org"}, 1),
                                               route({"*.example.org", "example.org"}, 2),
                                               route({"api.example.org"}, 3)};
  Routes routes;
  // The result goes into `routes`, which must not change afterwards: the checks below compare
  // pointers into it.
  makeRoutes(listen, routes);
  ASSERT_EQ(routes.size(), 3U);
  EXPECT_EQ(routes[0].label, "api.example.org");  // names compare in lower case
  EXPECT_EQ(routes[1].target.text, "127.0.0.1:2");

  struct Case {
    const char* serverName;
    int route;  // -1: the tunnel's own connect side
  };
  // "api.example.org" fits all three routes and gets the first. The star stands for exactly one
  // label, so "a.b.example.org" and the bare "example.org" do not match it; the latter has its own
  // entry in route 1.
  for (const Case c :
       {Case{"api.example.org", 0}, Case{"www.example.org", 1}, Case{"example.org", 1},
        Case{"a.b.example.org", -1}, Case{"example.com", -1}, Case{"", -1}}) {
    const RouteState* expected = c.route < 0 ? nullptr : &routes[static_cast<std::size_t>(c.route)];
    // Compares addresses, so a copy of the right route would fail as well.
    EXPECT_EQ(pickRoute(routes, c.serverName), expected) << c.serverName;
  }
}

}  // namespace
}  // namespace corvex::tunnel
