// The display name of a tunnel, which every message and the metrics label
// carry.
#include <gtest/gtest.h>

#include "config/model.hpp"

namespace corvex::config {
namespace {

TEST(TunnelName, ASocketFileSideShowsItsPathInPlaceOfAddressAndPort) {
  struct Case {
    Optional<std::string> listenUnix;
    Optional<std::string> connectUnix;
    std::string name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "<::1:8443 -> backend.test:80>"},
      // An empty path names no file: the side stays on its address.
      {"", "", "<::1:8443 -> backend.test:80>"},
      {"/run/a.sock", std::nullopt, "<unix:/run/a.sock -> backend.test:80>"},
      {std::nullopt, "b.sock", "<::1:8443 -> unix:b.sock>"},
      {"/run/a b.sock", "/run/b.sock", "<unix:/run/a b.sock -> unix:/run/b.sock>"},
  };
  for (const Case& c : cases) {
    Tunnel tunnel;
    tunnel.Listen.Addr = "::1";
    tunnel.Listen.Port = 8443;
    tunnel.Listen.Unix = c.listenUnix;
    tunnel.Connect.Addr = "backend.test";
    tunnel.Connect.Port = 80;
    tunnel.Connect.Unix = c.connectUnix;
    EXPECT_EQ(tunnel.Name(), c.name);
  }
}

}  // namespace
}  // namespace corvex::config
