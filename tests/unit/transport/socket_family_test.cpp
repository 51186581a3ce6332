// Telling socket files' streams from TCP ones, and naming their peers.
#include "transport/socket_family.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/net.hpp"
#include "support/temp_dir.hpp"

namespace corvex::transport {
namespace {

// The zeroed structure supplies the terminating zero byte, so the path must be shorter than
// sun_path.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

TEST(SocketFamily, UnixPeersAreNamedByTheirPathOrAsUnix) {
  // A TCP pair comes first, as the case that must not be taken for a socket file.
  const auto [accepted, connected] = test::loopbackPair();
  EXPECT_FALSE(isUnixSocket(accepted));
  ::close(accepted);
  ::close(connected);

  test::TempDir dir;
  const std::string listenPath = dir.file("listen.sock");
  const std::string clientPath = dir.file("client.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un listenAddress = unixAddress(listenPath);
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress), 0);
  // The backlog lets both clients connect before the first accept, so one thread can play both
  // sides without blocking.
  ASSERT_EQ(::listen(listener, 4), 0);
  // A client that did not bind, and one bound to a path of its own.
  const int unnamed = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int named = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un clientAddress = unixAddress(clientPath);
  ASSERT_EQ(::bind(named, reinterpret_cast<const sockaddr*>(&clientAddress), sizeof clientAddress),
            0);
  for (const int client : {unnamed, named}) {
    ASSERT_EQ(
        ::connect(client, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress),
        0);
  }
  // Connections are accepted in the order in which they were made, unnamed first; swapping the
  // loop above would swap the two expected texts.
  const int fromUnnamed = ::accept(listener, nullptr, nullptr);
  const int fromNamed = ::accept(listener, nullptr, nullptr);
  EXPECT_TRUE(isUnixSocket(fromUnnamed));
  // A client that did not bind has no path in its address, hence the bare word.
  EXPECT_EQ(unixPeerText(fromUnnamed), "unix");
  EXPECT_EQ(unixPeerText(fromNamed), "unix:" + clientPath);
  // A dialled socket's peer is the listener's file.
  EXPECT_EQ(unixPeerText(unnamed), "unix:" + listenPath);
  for (const int fd : {listener, unnamed, named, fromUnnamed, fromNamed}) ::close(fd);
}

}  // namespace
}  // namespace corvex::transport
