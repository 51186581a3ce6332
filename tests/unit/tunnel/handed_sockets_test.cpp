// Which handed-over socket a listen side takes: address, port, family and
// socket type, for TCP listeners and socket files.
#include "tunnel/handed_sockets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/format.hpp"

namespace corvex::tunnel {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Describes a listening stream socket by its fields alone and opens nothing: `fd` keeps its
// default, so a test that takes or closes sockets must set it itself.
platform::InheritedSocket bound(int family, std::string ip, std::uint16_t port) {
  platform::InheritedSocket socket;
  socket.family = family;
  socket.stream = true;
  socket.listening = true;
  socket.ip = std::move(ip);
  socket.port = port;
  return socket;
}

// Works on its own copy, so the caller's description stays a listening one and a case differs from
// a matching one in this flag only.
platform::InheritedSocket notListening(platform::InheritedSocket socket) {
  socket.listening = false;
  return socket;
}

platform::InheritedSocket datagram(platform::InheritedSocket socket) {
  socket.stream = false;
  return socket;
}

TEST(HandedSockets, TcpListenSidesTakeTheSocketBoundWhereTheyListen) {
  const tcp::endpoint loopback(make_address("127.0.0.1"), 8080);
  const tcp::endpoint loopback6(make_address("::1"), 8080);
  const tcp::endpoint every(make_address("::"), 8080);
  struct Case {
    const char* label;
    platform::InheritedSocket socket;
    tcp::endpoint wanted;
    bool everyAddress;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"same address and port", bound(AF_INET, "127.0.0.1", 8080), loopback, false, true},
      {"other port", bound(AF_INET, "127.0.0.1", 8081), loopback, false, false},
      {"other address", bound(AF_INET, "127.0.0.2", 8080), loopback, false, false},
      {"IPv6 loopback", bound(AF_INET6, "::1", 8080), loopback6, false, true},
      {"IPv6 for an IPv4 address", bound(AF_INET6, "::1", 8080), loopback, false, false},
      {"every address, IPv6", bound(AF_INET6, "::", 8080), every, true, true},
      {"every address, IPv4", bound(AF_INET, "0.0.0.0", 8080), every, true, true},
      {"every address wanted, one bound", bound(AF_INET, "127.0.0.1", 8080), every, true, false},
      {"unspecified for one address", bound(AF_INET, "0.0.0.0", 8080), loopback, false, false},
      {"not listening", notListening(bound(AF_INET, "127.0.0.1", 8080)), loopback, false, false},
      {"datagram", datagram(bound(AF_INET, "127.0.0.1", 8080)), loopback, false, false},
      {"no socket", platform::InheritedSocket{}, loopback, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listensAt(c.socket, c.wanted, c.everyAddress), c.matches) << c.label;
  }
}

TEST(HandedSockets, SocketFilesMatchByTheirPathMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  platform::InheritedSocket file = bound(AF_UNIX, "", 0);
  // The path is built from the working directory because the calls below ask with a relative one,
  // which has to be made absolute before the two can be equal. No socket file is created.
  file.path = std::string(cwd) + "/run/corvex.sock";
  EXPECT_TRUE(listensOn(file, "run/corvex.sock"));
  // The `..` step is folded away too: `<cwd>/run/../run/corvex.sock` becomes
  // `<cwd>/run/corvex.sock`.
  EXPECT_TRUE(listensOn(file, std::string(cwd) + "/run/../run/corvex.sock"));
  EXPECT_FALSE(listensOn(file, "run/other.sock"));
  EXPECT_FALSE(listensOn(datagram(file), "run/corvex.sock"));
  platform::InheritedSocket tcpSocket = bound(AF_INET, "127.0.0.1", 80);
  // The path now equals the wanted one, so only the AF_INET family can make the match fail.
  tcpSocket.path = file.path;
  EXPECT_FALSE(listensOn(tcpSocket, "run/corvex.sock"));
}

TEST(HandedSockets, EachSocketIsTakenOnceAndTheRestClosedWithAWarning) {
  // The pair only supplies two real open descriptors; the addresses given below are claims in the
  // fields, not where these sockets are bound.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::InheritedSocket web = bound(AF_INET, "127.0.0.1", 8080);
  web.fd = fds[0];
  platform::InheritedSocket stale = bound(AF_INET6, "::1", 9090);
  stale.fd = fds[1];
  stale.name = "old";
  HandedSockets handed;
  handed.adopt({web, stale});
  const tcp::endpoint wanted(make_address("127.0.0.1"), 8080);
  EXPECT_EQ(handed.takeTcp(wanted, false), fds[0]);
  // The same request finds nothing the second time, since the first take removed the entry;
  // `stale` is still held but differs in address and port.
  EXPECT_EQ(handed.takeTcp(wanted, false), std::nullopt);
  std::vector<std::string> warnings;
  handed.closeUnused(Notices([&](const Notice& notice) {
    warnings.push_back(
        formatText(notice.format, FormatArgs(notice.args.data(), notice.args.size())));
  }));
  EXPECT_TRUE(handed.empty());
  // Only `stale` is warned about: the taken socket has left the set, and its descriptor is now the
  // test's to close.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[::1]:9090 (old)"), std::string::npos) << warnings[0];
  // F_GETFD fails on a descriptor that is not open. Check this before anything opens a new one,
  // which could reuse the number.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvex::tunnel
