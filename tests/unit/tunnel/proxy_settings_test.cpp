/*
 * Checks the PROXY protocol settings of a tunnel: which header version it sends and which peers
 * may send it one. Address blocks are tested first, by themselves, since the list of permitted
 * sources is made of them. proxySettings then turns one tunnel's configuration into a version and
 * a source list, and checkTunnelSettings goes through a whole configuration and reports a bad
 * value as a start failure. An absent source list and an empty one mean opposite things.
 */
#include "tunnel/proxy_settings.hpp"

#include <gtest/gtest.h>

#include "tunnel/address_block.hpp"
#include "tunnel/settings_check.hpp"

namespace corvex::tunnel {
namespace {

// make_address throws on a bad text, so a typing error in a table ends the test instead of
// comparing a wrong address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(AddressBlock, ContainsTable) {
  struct Case {
    const char* block;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.129/25", "192.0.2.130", true},  // host bits ignored
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack listener's IPv4 client
      {"10.0.0.0/8", "::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 blocks hold no IPv6 address
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "127.0.0.1", true},
      {"::1", "::1", true},
      {"127.0.0.1/31", "127.0.0.0", true},
  };
  for (const Case& c : cases) {
    auto block = parseAddressBlock(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(blockContains(*block, ip(c.address)), c.inside) << c.block << " " << c.address;
  }
}

// The prefix length must be a plain number up to 32 for IPv4 or 128 for IPv6, with no sign, space
// or trailing character. Host names are refused too.
TEST(AddressBlock, RefusesWhatIsNoBlock) {
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
                           "10.0.0.0/8x", "example.com", "10.0.0.0 /8", "10.0.0.0/ 8"}) {
    EXPECT_FALSE(parseAddressBlock(text)) << text;
  }
}

// Builds a tunnel with valid addresses, so that the two PROXY settings alone decide the outcome.
// No value means that the setting is absent.
config::Tunnel tunnelWith(std::optional<std::string> send,
                          std::optional<std::vector<std::string>> from) {
  config::Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 1;
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = 2;
  tunnel.Connect.ProxyProtocol = std::move(send);
  // An absent list is left unset, not turned into an empty one, which would shut out every source.
  if (from) tunnel.Listen.ProxyFrom = config::Items<std::string>(from->begin(), from->end());
  return tunnel;
}

TEST(ProxySettings, VersionsAndSources) {
  // An empty version text counts as absent.
  for (const auto& [text, version] :
       {std::pair<std::optional<std::string>, ProxyVersion>{std::nullopt, ProxyVersion::None},
        {"", ProxyVersion::None},
        {"v1", ProxyVersion::V1},
        {"v2", ProxyVersion::V2}}) {
    auto settings = proxySettings(tunnelWith(text, std::nullopt));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->send, version);
    // Without a source list, a header is accepted from any peer.
    EXPECT_TRUE(settings->anySource);
  }
  auto listed = proxySettings(tunnelWith(std::nullopt, std::vector<std::string>{"10.0.0.0/8"}));
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->anySource);
  ASSERT_EQ(listed->from.size(), 1U);
  // An empty list lets nobody send a header.
  auto none = proxySettings(tunnelWith(std::nullopt, std::vector<std::string>{}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->anySource);
  EXPECT_TRUE(none->from.empty());
}

TEST(ProxySettings, StartStopsOnAnUnknownValueNamingTheTunnel) {
  config::Config config;
  // The first tunnel is valid, so the check has to go on to the second. Its "V2" is refused
  // because the version is compared with its case.
  config.Tunnels =
      std::vector<config::Tunnel>{tunnelWith("v1", std::nullopt), tunnelWith("V2", std::nullopt)};
  MaybeFailure failed = checkTunnelSettings(config);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->format, "Invalid settings of tunnel %s.");
  EXPECT_EQ(failed->args.at(0).text(), "<127.0.0.1:1 -> 127.0.0.1:2>");
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->text, "proxy-protocol must be \"v1\" or \"v2\", not \"V2\"");

  // A length of 40 would do for IPv6; the limit in the message comes from the family of the
  // address.
  config.Tunnels->at(1) = tunnelWith(std::nullopt, std::vector<std::string>{"10.0.0.0/40"});
  failed = checkTunnelSettings(config);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error->text, "proxy-from: not a prefix length from 0 to 32: \"10.0.0.0/40\"");
  // Bare addresses, blocks and both families may be mixed in one list.
  config.Tunnels->at(1) = tunnelWith("v2", std::vector<std::string>{"::1", "127.0.0.0/8"});
  EXPECT_FALSE(checkTunnelSettings(config));
}

}  // namespace
}  // namespace corvex::tunnel
