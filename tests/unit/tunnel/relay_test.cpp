// The relay between two streams, outside any tunnel: both directions over
// real loopback connections, through splice pipes and through the copy
// buffer; how it ends and what it counts.
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>

#include "support/net.hpp"
#include "support/paced_peer.hpp"
#include "support/shared_tls.hpp"
#include "transport/pipe_pool.hpp"
#include "transport/stream_io.hpp"

namespace corvex::tunnel {
namespace {

using asio::ip::tcp;
using transport::ByteStream;
using transport::PipePool;

// One end of the relay: the stream it works on, and the peer's socket that
// the test drives with blocking calls from its own threads.
struct Side {
  ByteStream stream;
  int peer;
};

// A peer that sends `data` then half-closes, while it reads all that comes.
class Peer : public test::PacedPeer {
 public:
  Peer(int fd, std::string data) : PacedPeer(fd, {std::move(data)}) {}
};

// A peer that sends nothing and closes once it has read its end of stream,
// as most peers do; gives what it read.
std::future<std::string> closesAtItsEnd(int fd) {
  return std::async(std::launch::async, [fd] {
    std::string got = test::readAll(fd, 10000);
    ::close(fd);
    return got;
  });
}

class Relay : public ::testing::TestWithParam<bool> {
 protected:
  // With a pipe pool the plain relay splices; without one it copies. A
  // splice into a socket that is gone raises SIGPIPE, which the workers
  // ignore, as here.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    PipePool::setCurrent(GetParam() ? &pool_ : nullptr);
  }
  void TearDown() override { PipePool::setCurrent(nullptr); }

  Side side() {
    const auto [relayEnd, peerEnd] = test::loopbackPair();
    auto stream = ByteStream::plain(tcp::socket(io_, tcp::v4(), relayEnd));
    if (!stream) throw std::runtime_error(stream.error().text);
    return Side{std::move(*stream), peerEnd};
  }

  // A socket file's stream: one end of a Unix stream pair, held as the
  // listener and the dial hold it.
  Side unixSide() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
    auto stream = ByteStream::plain(tcp::socket(io_, tcp::v6(), ends[0]));
    if (!stream) throw std::runtime_error(stream.error().text);
    return Side{std::move(*stream), ends[1]};
  }

  // Runs the relay to its end on this thread, for at most 30 s.
  bool relay(Side& client, Side& backend, RelaySettings settings = {}) {
    bool done = false;
    asio::co_spawn(io_, pipeAndClose(client.stream, backend.stream, settings, tally_),
                   [&done](const std::exception_ptr&) { done = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    return done;
  }

  asio::io_context io_;
  PipePool pool_;
  RelayTally tally_;
};

TEST_P(Relay, BothDirectionsArriveWholeThenEachEndIsPassedOn) {
  Side client = side();
  Side backend = side();
  const std::string up = test::randomBytes(1 << 20, 1);
  const std::string down = test::randomBytes(3 << 20, 2);
  Peer clientPeer(client.peer, up);
  Peer backendPeer(backend.peer, down);

  ASSERT_TRUE(relay(client, backend));
  EXPECT_TRUE(clientPeer.sent());
  EXPECT_TRUE(backendPeer.sent());
  // Each peer reads the other's bytes, in order, then the end of stream.
  EXPECT_TRUE(backendPeer.received() == up);
  EXPECT_TRUE(clientPeer.received() == down);
  EXPECT_EQ(tally_.up, up.size());
  EXPECT_EQ(tally_.down, down.size());
  EXPECT_TRUE(tally_.end == "client-eof" || tally_.end == "backend-eof") << tally_.end;
}

// Splice and the copy buffer work on Unix stream sockets as on TCP ones, on
// either side and with TCP on the other.
TEST_P(Relay, SocketFileStreamsRelayBothWays) {
  for (const bool unixClient : {true, false}) {
    tally_ = RelayTally{};
    io_.restart();  // the first relay's end left it out of work
    Side client = unixClient ? unixSide() : side();
    Side backend = unixSide();
    const std::string up = test::randomBytes(1 << 20, 3);
    const std::string down = test::randomBytes(2 << 20, 4);
    Peer clientPeer(client.peer, up);
    Peer backendPeer(backend.peer, down);

    ASSERT_TRUE(relay(client, backend));
    EXPECT_TRUE(backendPeer.received() == up) << unixClient;
    EXPECT_TRUE(clientPeer.received() == down) << unixClient;
  }
}

TEST_P(Relay, ABackendResetStopsBothDirections) {
  Side client = side();
  Side backend = side();
  const linger reset{1, 0};
  ::setsockopt(backend.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(backend.peer);
  // The client sends nothing and never half-closes: only the reset can end
  // the relay, and the client gets its end of stream.
  std::future<std::string> clientPeer = closesAtItsEnd(client.peer);

  ASSERT_TRUE(relay(client, backend));
  EXPECT_EQ(tally_.end, "backend-error");
  EXPECT_EQ(clientPeer.get(), "");
}

// A client that goes on sending to a backend that is gone, without a pause
// and without ever ending its side: its bytes are thrown away for the close
// linger, then the relay ends all the same.
TEST_P(Relay, AClientThatNeverStopsSendingToAGoneBackendIsClosedAfterTheLinger) {
  Side client = side();
  Side backend = side();
  ::close(backend.peer);
  std::future<bool> flood = std::async(std::launch::async, [fd = client.peer] {
    const std::string chunk(64 * 1024, 'f');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return true;
    }
    return false;
  });

  ASSERT_TRUE(relay(client, backend));
  // Its end of stream or the first failed write, whichever came first.
  EXPECT_TRUE(tally_.end == "backend-eof" || tally_.end == "backend-error") << tally_.end;
  EXPECT_TRUE(flood.get()) << "the client's sending never failed";
  ::close(client.peer);
}

TEST_P(Relay, AnIdleRelayEndsAfterItsIdleTime) {
  Side client = side();
  Side backend = side();
  std::future<std::string> clientPeer = closesAtItsEnd(client.peer);
  std::future<std::string> backendPeer = closesAtItsEnd(backend.peer);

  ASSERT_TRUE(relay(client, backend, RelaySettings{std::chrono::seconds(1), {}}));
  EXPECT_EQ(tally_.end, "idle-timeout");
  // Both peers see their connection end.
  EXPECT_EQ(clientPeer.get(), "");
  EXPECT_EQ(backendPeer.get(), "");
}

// Reads exactly `size` bytes (10 s without data at most).
std::string readExactly(int fd, std::size_t size) {
  std::string got(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, got.data() + filled, size - filled, 0);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  got.resize(filled);
  return got;
}

// A client that makes `rounds` exchanges, its last request sent together
// with its end of stream, to a backend that echoes until that end: the
// relay sees each end although no event may follow the last request's
// bytes, whether the exchanges are copied or spliced, and whether the
// relay's waits know the peer's end from the events or must read to learn
// it (from its second wait on). Small requests after a transfer are spliced
// first, then copied.
TEST_P(Relay, ALastRequestThatCarriesTheClientsEndIsAnsweredAndEndsTheRelay) {
  struct Case {
    int rounds;
    std::size_t bytes;
    std::size_t firstBytes = 0;  // the first request's size, when not `bytes`
    std::size_t sizeOf(int round) const {
      return round == 0 && firstBytes > 0 ? firstBytes : bytes;
    }
  };
  for (const Case c :
       {Case{1, 64}, Case{3, 64}, Case{3, 20 * 1024}, Case{6, 300}, Case{4, 64, 100 * 1024}}) {
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(::testing::Message() << c.rounds << " rounds of " << c.bytes << " (first "
                                        << c.sizeOf(0) << "), run " << run);
      Side client = side();
      Side backend = side();
      auto echo = std::async(std::launch::async, [fd = backend.peer] {
        char buffer[64 * 1024];
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          if (!test::sendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) break;
        }
        ::close(fd);
      });
      auto talk = std::async(std::launch::async, [fd = client.peer, c] {
        bool answered = true;
        for (int round = 0; round < c.rounds; ++round) {
          const std::string request =
              test::randomBytes(c.sizeOf(round), static_cast<unsigned>(round));
          answered = answered && test::sendAll(fd, request);
          if (round + 1 == c.rounds) ::shutdown(fd, SHUT_WR);
          answered = answered && readExactly(fd, request.size()) == request;
        }
        const bool ended = test::readAll(fd, 10000).empty();
        ::close(fd);
        return answered && ended;
      });
      ASSERT_TRUE(relay(client, backend));
      EXPECT_TRUE(talk.get());
      echo.wait();
      const std::size_t total = c.sizeOf(0) + (c.rounds - 1) * c.bytes;
      EXPECT_EQ(tally_.up, total);
      EXPECT_EQ(tally_.down, total);
      tally_ = RelayTally{};
      io_.restart();  // the context stops when a relay leaves it without work
    }
  }
}

// A blocking peer over TLS or plain TCP, its waits bounded by a receive
// and send timeout.
class PeerLink {
 public:
  PeerLink(int fd, SSL_CTX* tls, bool server) : fd_(fd) {
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd);
    ok_ = (server ? SSL_accept(ssl_) : SSL_connect(ssl_)) == 1;
  }
  ~PeerLink() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  bool ok() const { return ok_; }
  bool send(const std::string& data) {
    if (ssl_ == nullptr) return test::sendAll(fd_, data);
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Some bytes, or none at the end of stream or a failure.
  std::string receive() {
    char buffer[64 * 1024];
    const int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                  : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  std::string receiveExactly(std::size_t size) {
    std::string got;
    while (got.size() < size) {
      const std::string more = receive();
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  // Ends the sending side: with close_notify first, or with a bare FIN,
  // as a TLS peer that closes its socket without it does.
  void endSending(bool closeNotify) {
    if (ssl_ != nullptr && closeNotify) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Sends `data` and the end in one segment: corked, the bytes wait, and
  // the FIN joins them. The relay is woken once, for both.
  bool sendLast(const std::string& data, bool closeNotify) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const bool sent = send(data);
    endSending(closeNotify);
    return sent;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// The relay with TLS on one side or both, the test's peers speaking TLS on
// blocking sockets.
class TlsRelay : public ::testing::Test {
 protected:
  // The relay's stream and the peer's socket; a TLS stream takes the
  // server role for a client side, the client role for a backend.
  Side side(bool tls, transport::TlsRole role) {
    const auto [relayEnd, peerEnd] = test::loopbackPair();
    tcp::socket socket(io_, tcp::v4(), relayEnd);
    auto stream =
        tls ? ByteStream::tls(std::move(socket),
                              role == transport::TlsRole::Server ? serverCtx_ : clientCtx_, role)
            : ByteStream::plain(std::move(socket));
    if (!stream) throw std::runtime_error(stream.error().text);
    return Side{std::move(*stream), peerEnd};
  }

  // Runs `work` on this thread until it is over, for at most 30 s.
  template <class Work>
  bool runToEnd(Work work) {
    bool done = false;
    io_.restart();
    asio::co_spawn(io_, std::move(work), [&done](const std::exception_ptr&) { done = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
    return done;
  }

  static transport::TlsContext context(const SSL_METHOD* method, bool withCert) {
    return transport::TlsContext{test::sharedSelfSignedContext(method, withCert), {}, {}};
  }

  asio::io_context io_;
  // The relay's contexts and the peers' (their roles swapped).
  transport::TlsContext serverCtx_ = context(TLS_server_method(), true);
  transport::TlsContext clientCtx_ = context(TLS_client_method(), false);
  transport::TlsContext peerServerCtx_ = context(TLS_server_method(), true);
  transport::TlsContext peerClientCtx_ = context(TLS_client_method(), false);
};

// The TLS twin of the plain case above: the client's last request comes
// with its end in one segment, after close_notify or as a bare FIN (a short
// read from the socket then takes the last record, and no event follows
// for the end behind it), over a TLS hop on the client's side, the
// backend's, or both (and once over plain copies, for comparison).
TEST_F(TlsRelay, ALastRequestThatCarriesTheClientsEndIsAnsweredAndEndsTheRelay) {
  struct Case {
    bool clientTls;
    bool backendTls;
    bool closeNotify;
    int rounds;
    std::size_t bytes;
  };
  const Case cases[] = {{true, false, false, 1, 64},       {true, false, true, 3, 64},
                        {true, false, false, 3, 300},      {false, true, false, 3, 64},
                        {true, true, false, 3, 64},        {true, true, true, 1, 20 * 1024},
                        {true, true, false, 6, 20 * 1024}, {false, false, false, 3, 64}};
  for (const Case c : cases) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(::testing::Message()
                   << "client TLS " << c.clientTls << ", backend TLS " << c.backendTls
                   << ", close_notify " << c.closeNotify << ", " << c.rounds << " rounds of "
                   << c.bytes << ", run " << run);
      Side client = side(c.clientTls, transport::TlsRole::Server);
      Side backend = side(c.backendTls, transport::TlsRole::Client);
      SSL_CTX* backendTls = c.backendTls ? peerServerCtx_.ctx.get() : nullptr;
      auto echo = std::async(std::launch::async, [fd = backend.peer, backendTls] {
        PeerLink link(fd, backendTls, true);
        for (std::string got = link.receive(); !got.empty(); got = link.receive()) {
          if (!link.send(got)) break;
        }
        link.endSending(true);
      });
      // A backend's handshake is the dial's, before the relay.
      if (c.backendTls) {
        Status shaken = Error{"not run"};
        ASSERT_TRUE(runToEnd([&]() -> asio::awaitable<void> {
          shaken = co_await transport::handshake(backend.stream);
        }));
        ASSERT_FALSE(shaken) << shaken->text;
      }
      SSL_CTX* clientTls = c.clientTls ? peerClientCtx_.ctx.get() : nullptr;
      auto talk = std::async(std::launch::async, [fd = client.peer, clientTls, c] {
        PeerLink link(fd, clientTls, false);
        bool answered = link.ok();
        for (int round = 0; round < c.rounds && answered; ++round) {
          const std::string request = test::randomBytes(c.bytes, static_cast<unsigned>(round));
          answered =
              round + 1 < c.rounds ? link.send(request) : link.sendLast(request, c.closeNotify);
          answered = answered && link.receiveExactly(c.bytes) == request;
        }
        return answered && link.receive().empty();
      });
      RelayTally tally;
      ASSERT_TRUE(runToEnd(pipeAndClose(client.stream, backend.stream, {}, tally)));
      EXPECT_TRUE(talk.get());
      echo.wait();
      EXPECT_EQ(tally.up, c.rounds * c.bytes);
      EXPECT_EQ(tally.down, c.rounds * c.bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SpliceAndCopy, Relay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

}  // namespace
}  // namespace corvex::tunnel
