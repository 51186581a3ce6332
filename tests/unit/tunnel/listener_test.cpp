// Listeners on address texts.
#include "tunnel/listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "support/net.hpp"

namespace corvex::tunnel {
namespace {

// `first` has to live to the end of the test: its open socket is what makes the later listeners
// fail.
TEST(OpenListener, SecondListenerOnTheSamePortFails) {
  asio::io_context context;
  const std::string address = "127.0.0.1:" + std::to_string(test::freePort());
  auto first = openListener(context.get_executor(), address);
  ASSERT_TRUE(first) << first.error().text;
  auto second = openListener(context.get_executor(), address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "listen tcp " + address + ": Address already in use");
  // The wildcard address overlaps a specific one as well.
  auto every = openListener(context.get_executor(), address.substr(address.find(':')));
  // The substring from the first colon on is ":port", an address text with an empty host.
  EXPECT_FALSE(every);
}

TEST(OpenListener, BadAddressTextsFail) {
  asio::io_context context;
  struct Case {
    std::string address;
    std::string error;
  };
  for (const Case& c :
       {Case{"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
        Case{"[[::1]]:443",
             "listen tcp: address [[::1]]:443: unexpected bracket "
             "in address"},
        Case{"192.0.2.1:0",
             "listen tcp 192.0.2.1:0: Cannot assign requested "
             "address"}}) {
    auto listener = openListener(context.get_executor(), c.address);
    ASSERT_FALSE(listener) << c.address;
    EXPECT_EQ(listener.error().text, c.error);
  }
}

TEST(OpenListener, EmptyHostListensOnEveryAddress) {
  asio::io_context context;
  const int port = test::freePort();
  auto listener = openListener(context.get_executor(), ":" + std::to_string(port));
  ASSERT_TRUE(listener) << listener.error().text;
  // The io_context is not run and nothing accepts: the kernel completes the connection from the
  // listen backlog, so a successful connect shows that the socket is listening.
  const int fd = test::connectLoopback(port, 2000);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace corvex::tunnel
