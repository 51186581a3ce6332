// Plain tunnels run in-process: relaying, half-close, failures and messages.
#include "tunnel/service.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <vector>

#include "platform/inherited_sockets.hpp"
#include "report/messages.hpp"
#include "unit/tunnel/tunnel_fixture.hpp"

namespace corvex::tunnel {
namespace {

using namespace fixture;
using test::EchoServer;
using test::freePort;

const Notices kNotices = report::Reporter(true).notices();

std::string tunnelName(const config::Tunnel& tunnel) { return tunnel.Name(); }

// Twelve clients share two workers, so relays have to take turns on a thread without mixing their
// bytes.
TEST(Tunnel, RelaysMegabytesBothWaysForManyClients) {
  EchoServer echo;
  const int port = freePort();
  Service service(kNotices, 2);
  service.start({plainTunnel(port, echo.port())});

  constexpr int kClients = 12;
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      // Every client sends a different length, between 1 and 3 MiB plus its index: client 4 sends
      // 2 MiB + 4 bytes. A mix-up between connections or a lost tail shows as a mismatch.
      const std::string payload = randomBytes((i % 3 + 1) * 1024 * 1024 + i, i);
      return exchange(port, payload) == payload;
    }));
  }
  for (auto& client : clients) EXPECT_TRUE(client.get());
  // Counted after all the clients have finished: one backend connection for each client, none
  // opened in reserve or twice.
  EXPECT_EQ(echo.accepted(), kClients);
}

// A backend that reads to the end of the request, then answers and closes.
void answerAfterEnd(int fd, const std::string& answer, std::string* request) {
  *request = test::readAll(fd, 10000);
  // The request is stored before the answer goes out, so the test may read it once the answer has
  // arrived.
  test::sendAll(fd, answer);
}

TEST(Tunnel, HalfClosePassesOnAndTheAnswerStillArrives) {
  const std::string answer = randomBytes(2 * 1024 * 1024, 7);
  std::string request;
  // The handler uses `answer` and `request` by reference, so both are declared before the server
  // and outlive it.
  OneShotServer backend([&](int fd) { answerAfterEnd(fd, answer, &request); });
  const int port = freePort();
  Service service(kNotices, 1);
  service.start({plainTunnel(port, backend.port())});

  // The backend answers after its read is over. The client's end of stream must therefore get
  // through the relay while the way back stays open for 2 MiB.
  EXPECT_EQ(exchange(port, "question"), answer);
  EXPECT_EQ(request, "question");
}

// The dial holds the handshake's last segment back for the client's first
// bytes; a client that sends none must not keep the backend from hearing of
// the connection, nor from speaking first.
TEST(Tunnel, ABackendThatSpeaksFirstIsHeardByAClientThatSendsNothing) {
  std::string request;
  OneShotServer backend([&](int fd) {
    test::sendAll(fd, "220 ready\n");
    answerAfterEnd(fd, "221 bye\n", &request);
  });
  const int port = freePort();
  Service service(kNotices, 1);
  service.start({plainTunnel(port, backend.port())});

  const int fd = test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  char greeting[16] = {};
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "no greeting";
  ASSERT_EQ(::recv(fd, greeting, sizeof greeting, 0), 10);
  EXPECT_EQ(std::string(greeting), "220 ready\n");
  ASSERT_TRUE(test::sendAll(fd, "QUIT\n"));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(test::readAll(fd, 10000), "221 bye\n");
  ::close(fd);
  EXPECT_EQ(request, "QUIT\n");
}

TEST(Tunnel, ResetByTheClientClosesTheBackendAtOnce) {
  // Carries what the backend read from its handler to the test, and lets the test limit its wait.
  std::promise<std::string> seen;
  OneShotServer backend([&](int fd) { seen.set_value(test::readAll(fd, 10000)); });
  const int port = freePort();
  Service service(kNotices, 1);
  service.start({plainTunnel(port, backend.port())});

  const int fd = test::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::sendAll(fd, "partial"));
  ASSERT_TRUE(eventually([&] { return service.activeTunnels() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let "partial" pass
  // With linger on and a time of 0, close() sends a reset instead of a normal end of stream.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);  // RST: the relay's read fails

  auto result = seen.get_future();
  // The limit lies below the 10 s after which the backend's own read gives up, so a connection
  // left open fails here instead of passing late.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "backend connection left open";
  // Bytes relayed before the reset are not lost.
  EXPECT_EQ(result.get(), "partial");
}

// Counts the pipe descriptors of this process: each entry of /proc/self/fd is a link, and for a
// pipe its target starts with "pipe:". Both ends count, so one pipe adds 2. The directory's own
// descriptor is listed too but does not match.
int openPipes() {
  int pipes = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  for (dirent* entry = ::readdir(dir); entry != nullptr; entry = ::readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero. The cleared buffer and the byte held back supply it; a
    // longer target is cut, which leaves the prefix intact.
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("pipe:", 0) == 0) {
      ++pipes;
    }
  }
  ::closedir(dir);
  return pipes;
}

TEST(Tunnel, IdleConnectionsHoldNoPipes) {
  EchoServer echo;
  const int port = freePort();
  Service service(kNotices, 2);
  service.start({plainTunnel(port, echo.port())});

  // The service's own signal pipe is there before any relay.
  const int pipesBefore = openPipes();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = test::connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "x"));
    char back = 0;
    // Waiting for the echo makes sure that this relay has moved data both ways before the next
    // client starts. The connections stay open, so all 20 relays are alive when the pipes are
    // counted.
    ASSERT_EQ(::recv(fd, &back, 1, 0), 1);
    clients.push_back(fd);
  }
  // 20 relays in both directions would hold 80 descriptors; the pools keep
  // only the pipes that were in use at the same moment.
  EXPECT_LE(openPipes() - pipesBefore, 8);
  for (int fd : clients) ::close(fd);
}

TEST(Tunnel, SecondTunnelOnTheSamePortFailsAndTheFirstKeepsRunning) {
  EchoServer echo;
  const int port = freePort();
  const auto first = plainTunnel(port, echo.port());
  auto second = plainTunnel(port, echo.port());
  // Gives the second tunnel another name for the same backend, so the warning shows which of the
  // two failed.
  second.Connect.Addr = "localhost";
  StderrCapture stderrText;
  Service service(kNotices, 2);
  service.start({first, second});

  ASSERT_TRUE(stderrText.waitFor("Failed to start tunnel"));
  ASSERT_TRUE(eventually([&] { return service.activeTunnels() == 1; }));
  const std::string text = stderrText.text();
  // With two workers either tunnel may get the port first, so the test takes the loser from the
  // warning.
  const bool firstFailed = text.find(tunnelName(first) + ".") != std::string::npos;
  // Compares all of the captured text: one warning and nothing else.
  EXPECT_EQ(text, "WARNING: Failed to start tunnel: " + tunnelName(firstFailed ? first : second) +
                      ".\n         Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                      ": Address already in use.\n");
  // Works whichever tunnel won, since both lead to the echo server.
  EXPECT_EQ(exchange(port, "still here"), "still here");
}

TEST(Tunnel, BackendFailuresWarnAndCloseTheClient) {
  // No server is started on this port, so a dial to it is refused.
  const int refusing = freePort();
  EchoServer echo;
  struct Case {
    config::Tunnel tunnel;
    std::string error;
  };
  const int refusedPort = freePort();
  const int timeoutPort = freePort();
  const int badPort = freePort();
  // The bad port is on the connect side: the tunnel starts and listens, and the error comes with
  // the first client.
  auto badConnectPort = plainTunnel(badPort, 70000);
  const std::vector<Case> cases{
      {plainTunnel(refusedPort, refusing),
       "dial tcp 127.0.0.1:" + std::to_string(refusing) + ": connect: Connection refused"},
      // A negative limit lies in the past: the dial fails before it starts.
      {plainTunnel(timeoutPort, echo.port(), -1),
       "dial tcp 127.0.0.1:" + std::to_string(echo.port()) + ": i/o timeout"},
      {badConnectPort, "dial tcp: address 127.0.0.1:70000: invalid port"},
  };
  StderrCapture stderrText;
  Service service(kNotices, 2);
  std::vector<config::Tunnel> tunnels;
  for (const auto& c : cases) tunnels.push_back(c.tunnel);
  service.start(tunnels);

  for (const auto& c : cases) {
    // The client gets its end of stream without a byte. Each case has its own listen port, so the
    // warning that follows belongs to this case.
    EXPECT_EQ(exchange(c.tunnel.Listen.Port, "lost"), "") << c.error;
    const std::string warning = "WARNING: Failed to dial to backend server: " + c.tunnel.Name() +
                                ".\n         Error: " + c.error + ".\n";
    // Waits instead of comparing at once, as the client may see its connection close before the
    // warning is written.
    EXPECT_TRUE(stderrText.waitFor(warning)) << stderrText.text();
  }
  // The timed-out case aims at this running server, so a count of 0 shows that its dial did not
  // reach it.
  EXPECT_EQ(echo.accepted(), 0);
}

// A TLS failure on either side must end in an error: the listen side does not start at all, the
// connect side closes the client without passing on plain bytes.
TEST(Tunnel, TlsSidesNeverFallBackToPlain) {
  EchoServer echo;
  auto tlsListen = plainTunnel(freePort(), echo.port());
  tlsListen.Listen.Certs = std::vector<config::CertKeyPair>{{"c.pem", "k.pem", "", "", ""}};
  auto tlsConnect = plainTunnel(freePort(), echo.port());
  tlsConnect.Connect.ConnectTLS = true;
  tlsConnect.Connect.ServerVerify = "skip";
  StderrCapture stderrText;
  Service service(kNotices, 1);
  service.start({tlsListen, tlsConnect});
  EXPECT_TRUE(stderrText.waitFor("WARNING: Failed to start tunnel: " + tlsListen.Name() +
                                 ".\n         Error: no server certificate could be loaded.\n"));
  // The echo backend answers the client hello with the hello itself, which
  // is no TLS server's answer.
  EXPECT_EQ(exchange(tlsConnect.Listen.Port, "plain"), "");
  // The awaited text stops after "tls: ", so the test does not depend on the wording of the TLS
  // error itself.
  EXPECT_TRUE(stderrText.waitFor(
      "WARNING: Failed to dial to backend server: " + tlsConnect.Name() +
      ".\n         Error: dial tcp 127.0.0.1:" + std::to_string(echo.port()) + ": tls: "));
}

TEST(Tunnel, WhenEveryListenerFailsTheLastOneFailsTheRunWithStatus4) {
  const int port = freePort();
  auto outOfRange = plainTunnel(port, 1);
  outOfRange.Listen.Port = 70000;
  // This address has brackets already and gets a second pair, "[[::1]]", which is refused. Neither
  // tunnel reaches the bind, so sharing one port does not matter.
  auto bracketed = plainTunnel(port, 1);
  bracketed.Listen.Addr = "[::1]";
  StderrCapture stderrText;
  Service service(kNotices, 2);
  service.start({outOfRange, bracketed});
  ASSERT_TRUE(eventually([&] { return service.activeTunnels() == 0; }));
  // With no tunnel left, run() returns the failure instead of serving on.
  const MaybeFailure failed = service.run();  // the failure is on its way
  ASSERT_TRUE(failed);
  EXPECT_EQ(report::formatFailure(*failed, true), "ABORTED: No tunnels were activated.\n");
  // The status travels inside the failure, apart from the message text.
  EXPECT_EQ(failed->status, 4);
  EXPECT_TRUE(
      stderrText.waitFor("Failed to start tunnel: <127.0.0.1:70000 -> 127.0.0.1:1>.\n"
                         "         Error: listen tcp: address 127.0.0.1:70000: invalid port.\n"));
}

// The socket of this process whose local and peer ports are these (0: any
// but the other's); -1 when there is none.
int socketWithPorts(int localPort, int peerPort, int notLocal = -1) {
  // Tries descriptor numbers from 3 on, past the standard streams. Numbers that are closed or no
  // socket fail at getsockname, and listening sockets fail at getpeername because they have no
  // peer; both are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    // The kernel gives ports in network byte order.
    const int l = ntohs(local.sin_port), p = ntohs(peer.sin_port);
    if ((localPort == 0 || l == localPort) && (peerPort == 0 || p == peerPort) && l != notLocal) {
      return fd;
    }
  }
  return -1;
}

TEST(Tunnel, KeepAliveAndUserTimeoutOnBothSocketsOfARelay) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  OneShotServer backend([released](int) { released.wait_for(std::chrono::seconds(20)); });
  const int port = freePort();
  config::Tunnel tunnel = plainTunnel(port, backend.port());
  tunnel.Listen.KeepAlive = 120;
  tunnel.Listen.UserTimeout = 30;
  tunnel.Connect.KeepAlive = 9;
  Service service(kNotices, 1);
  service.start({tunnel});
  const int client = test::connectLoopback(port);
  ASSERT_GE(client, 0);
  sockaddr_in own{};
  socklen_t ownLength = sizeof own;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength);
  int accepted = -1, dialled = -1;
  // The worker tunes each socket just after it exists: found at once, a
  // socket may not have its options yet, so the wait is for the last option
  // each side sets.
  ASSERT_TRUE(eventually([&] {
    accepted = socketWithPorts(port, ntohs(own.sin_port));
    dialled = socketWithPorts(0, backend.port(), backend.port());
    return accepted >= 0 && dialled >= 0 &&
           test::socketOption(accepted, IPPROTO_TCP, TCP_USER_TIMEOUT) > 0 &&
           test::socketOption(dialled, SOL_SOCKET, SO_KEEPALIVE) == 1;
  }));
  EXPECT_EQ(test::socketOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(test::socketOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 120);
  EXPECT_EQ(test::socketOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 40);
  EXPECT_EQ(test::socketOption(accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  EXPECT_EQ(test::socketOption(dialled, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(test::socketOption(dialled, IPPROTO_TCP, TCP_KEEPIDLE), 9);
  EXPECT_EQ(test::socketOption(dialled, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(test::socketOption(dialled, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);  // not set on this side
  // Nagle's delay is off on both: the accepted socket takes it from its
  // listener.
  EXPECT_EQ(test::socketOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(test::socketOption(dialled, IPPROTO_TCP, TCP_NODELAY), 1);
  release.set_value();
  ::close(client);
}

// A listener handed over with a client already in its backlog: that
// client's handshake ended before the option was on the listener, so its
// socket gets Nagle's delay turned off by a call of its own.
TEST(Tunnel, AClientWaitingOnAHandedOverListenerHasNaglesDelayOffToo) {
  EchoServer echo;
  int port = 0;
  platform::InheritedSocket handed;
  handed.fd = test::listenOnLoopback(port, "handed-over listener");
  handed.family = AF_INET;
  handed.stream = true;
  handed.listening = true;
  handed.ip = "127.0.0.1";
  handed.port = static_cast<std::uint16_t>(port);
  const int early = test::connectLoopback(port);
  ASSERT_GE(early, 0);
  const timeval bound{10, 0};
  ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  Service service(kNotices, 1);
  service.adoptSockets({handed});
  service.start({plainTunnel(port, echo.port())});
  ASSERT_TRUE(test::sendAll(early, "waited"));
  char answer[6] = {};
  ASSERT_EQ(::recv(early, answer, sizeof answer, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(answer, 6), "waited");
  const int accepted = socketWithPorts(port, test::localPort(early));
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(test::socketOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  ::close(early);
}

}  // namespace
}  // namespace corvex::tunnel
