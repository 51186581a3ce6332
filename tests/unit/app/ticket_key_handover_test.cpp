// The ticket keys a launch hands to its child: the round trip and what the
// child refuses.
#include "app/ticket_key_handover.hpp"

#include <gtest/gtest.h>

namespace corvex::app {
namespace {

// Checks that ticket keys packed into bytes for a child process come back on the tunnels they
// left, and that bytes not matching the child's configuration are refused with an exact message.
// Both tests start from the same three-tunnel configuration and fill key lists by hand, so no key
// file is read. Marking different positions in each key part makes a shifted or shortened copy
// visible.
config::TicketKey keyNamed(unsigned char first) {
  config::TicketKey key;
  key.name[0] = first;
  key.macKey[31] = 0xAA;
  key.cipherKey[0] = 0x55;
  return key;
}

// Three tunnels: the first and the last name a key file.
config::Config withKeyFiles() {
  config::Config config;
  config.Tunnels = std::vector<config::Tunnel>(3);
  (*config.Tunnels)[0].Listen.TicketKeys = "/k/a";
  (*config.Tunnels)[2].Listen.TicketKeys = "/k/c";
  return config;
}

// The middle tunnel has no key file and adds nothing to the bytes, so its neighbours' keys must
// still land on tunnels 0 and 2.
TEST(TicketKeyHandover, EveryTunnelGetsItsOwnKeysInOrder) {
  config::Config sent = withKeyFiles();
  (*sent.Tunnels)[0].Listen.TicketKeyList = {keyNamed(1), keyNamed(2)};
  (*sent.Tunnels)[2].Listen.TicketKeyList = {keyNamed(3)};
  const std::string bytes = encodeTicketKeys(sent);
  // Three keys make three records of a 4-byte tunnel index plus the key, with no count or header
  // around them.
  EXPECT_EQ(bytes.size(), 3 * (4 + config::kTicketKeySize));

  config::Config received = withKeyFiles();
  ASSERT_FALSE(decodeTicketKeys(bytes, received));
  EXPECT_EQ(received, sent);
  // Key files that are named but have no keys loaded encode to nothing at all.
  EXPECT_EQ(encodeTicketKeys(withKeyFiles()), "");
}

TEST(TicketKeyHandover, BytesThatDoNotFitTheConfigurationAreRefused) {
  config::Config one = withKeyFiles();
  (*one.Tunnels)[0].Listen.TicketKeyList = {keyNamed(1)};
  const std::string forFirst = encodeTicketKeys(one);
  config::Config other = withKeyFiles();
  (*other.Tunnels)[2].Listen.TicketKeyList = {keyNamed(3)};
  const std::string forLast = encodeTicketKeys(other);
  std::string forMiddle = forLast;
  // The index is written high byte first, so changing byte 3 turns tunnel 2 into tunnel 1.
  forMiddle[3] = 1;

  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {forFirst.substr(1) + forLast, "the handed ticket keys are cut short"},
      {forFirst, "no ticket keys were handed for tunnel <:0 -> :0>"},
      {forFirst + forMiddle, "handed ticket keys for tunnel 1, which names no ticket key file"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps keys decoded earlier from hiding a missing one.
    config::Config config = withKeyFiles();
    const Status refused = decodeTicketKeys(c.bytes, config);
    ASSERT_TRUE(refused) << c.error;
    EXPECT_EQ(refused->text, c.error);
  }
}

}  // namespace
}  // namespace corvex::app
