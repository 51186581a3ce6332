// A relay that parks while it is quiet, held on the heap by its waits only:
// it goes on from the first readable byte either way, passes the ends on,
// ends on its idle limit and on a stop while parked, and is freed with its
// worker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/net.hpp"
#include "support/paced_peer.hpp"
#include "transport/pipe_pool.hpp"
#include "tunnel/live_relays.hpp"
#include "tunnel/relay.hpp"

namespace corvex::tunnel {
namespace {

using asio::ip::tcp;
using transport::ByteStream;
using transport::PipePool;

// Long enough for a quiet relay to park many times over.
constexpr auto kQuiet = kParkAfter * 8;

// A relay and what it works on, owned as a connection owns it: on the heap,
// and while parked only by the relay's waits.
struct Owned {
  Owned(ByteStream client, ByteStream backend, const RelaySettings& settings)
      : client(std::move(client)), backend(std::move(backend)) {
    relay.emplace(this->client, this->backend, settings, tally, &woken);
  }

  static void woken(std::shared_ptr<void> keep) {
    auto owned = std::static_pointer_cast<Owned>(std::move(keep));
    const auto executor = owned->client.socket().get_executor();
    asio::co_spawn(executor, run(std::move(owned)), asio::detached);
  }
  static asio::awaitable<void> run(std::shared_ptr<Owned> owned) {
    const bool over = co_await owned->relay->advance(owned);
    if (over) owned->over = true;
  }

  ByteStream client;
  ByteStream backend;
  RelayTally tally;
  std::optional<ParkableRelay> relay;
  bool over = false;
};

// A peer that sends each piece after a quiet time long enough to park.
class PausingPeer : public test::PacedPeer {
 public:
  PausingPeer(int fd, std::vector<std::string> pieces, bool endsItsSide = true)
      : PacedPeer(fd, std::move(pieces),
                  std::chrono::duration_cast<std::chrono::milliseconds>(kQuiet), endsItsSide) {}
};

class ParkedRelay : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    PipePool::setCurrent(GetParam() ? &pool_ : nullptr);
  }
  void TearDown() override { PipePool::setCurrent(nullptr); }

  // A relay stream on `io` and the peer's end of its connection.
  std::pair<ByteStream, int> side(asio::io_context& io) {
    const auto [relayEnd, peerEnd] = test::loopbackPair();
    auto stream = ByteStream::plain(tcp::socket(io, tcp::v4(), relayEnd));
    if (!stream) throw std::runtime_error(stream.error().text);
    return {std::move(*stream), peerEnd};
  }

  // Starts a relay between two new connections; the peers' ends are given.
  std::shared_ptr<Owned> start(int& clientPeer, int& backendPeer, RelaySettings settings = {}) {
    auto [client, clientEnd] = side(io_);
    auto [backend, backendEnd] = side(io_);
    clientPeer = clientEnd;
    backendPeer = backendEnd;
    auto owned = std::make_shared<Owned>(std::move(client), std::move(backend), settings);
    asio::co_spawn(io_, Owned::run(owned), asio::detached);
    return owned;
  }

  // Runs the worker until the relay is over, for at most 30 s; `meanwhile`
  // runs once on the worker after `after`.
  bool runToEnd(const Owned& owned, std::function<void()> meanwhile = {},
                std::chrono::milliseconds after = {}) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(30);
    while (!owned.over && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(5));
      if (meanwhile && std::chrono::steady_clock::now() - started >= after) {
        meanwhile();
        meanwhile = {};
      }
    }
    return owned.over;
  }

  asio::io_context io_;
  PipePool pool_;
};

// Each piece comes after the relay has parked; every byte arrives in order,
// is counted, and each end is passed on.
TEST_P(ParkedRelay, GoesOnFromTheFirstByteEitherWayAndPassesTheEndsOn) {
  int clientFd = -1;
  int backendFd = -1;
  auto owned = start(clientFd, backendFd);
  PausingPeer client(clientFd, {"ping", "second ping", std::string(256 * 1024, 'u')});
  PausingPeer backend(backendFd, {"pong", std::string(512 * 1024, 'd'), "last"});

  ASSERT_TRUE(runToEnd(*owned));
  EXPECT_TRUE(client.sent());
  EXPECT_TRUE(backend.sent());
  const std::string up = "pingsecond ping" + std::string(256 * 1024, 'u');
  const std::string down = "pong" + std::string(512 * 1024, 'd') + "last";
  EXPECT_TRUE(backend.received() == up);
  EXPECT_TRUE(client.received() == down);
  EXPECT_EQ(owned->tally.up, up.size());
  EXPECT_EQ(owned->tally.down, down.size());
  EXPECT_TRUE(owned->tally.end == "client-eof" || owned->tally.end == "backend-eof");
}

// The client has ended its side at once; the relay parks with one direction
// over and still delivers what the backend sends later.
TEST_P(ParkedRelay, AHalfClosedRelayDeliversTheOtherDirectionAfterParking) {
  int clientFd = -1;
  int backendFd = -1;
  auto owned = start(clientFd, backendFd);
  ASSERT_TRUE(test::sendAll(clientFd, "request"));
  ::shutdown(clientFd, SHUT_WR);
  PausingPeer client(clientFd, {}, false);
  PausingPeer backend(backendFd, {"late", "answer"});

  ASSERT_TRUE(runToEnd(*owned));
  EXPECT_EQ(backend.received(), "request");
  EXPECT_EQ(client.received(), "lateanswer");
  EXPECT_EQ(owned->tally.end, "client-eof");
}

// A parked relay is stopped by its idle limit, the end of the run and the
// removal of its tunnel: each is named, and both peers get their end of
// stream, not a reset.
TEST_P(ParkedRelay, EndsWhileParked) {
  static const int group = 0;
  struct Case {
    const char* name;
    RelaySettings settings;
    std::function<void()> stop;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"idle limit", RelaySettings{std::chrono::seconds(1), {}, nullptr}, {}, "idle-timeout"},
      {"end of the run", {}, [] { LiveRelays::here().stopAll(); }, "shutdown"},
      {"tunnel removed", RelaySettings{{}, {}, &group},
       [] { LiveRelays::here().stopGroup(&group); }, "shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.restart();
    int clientFd = -1;
    int backendFd = -1;
    auto owned = start(clientFd, backendFd, c.settings);
    // One exchange, then silence: the relay parks.
    PausingPeer client(clientFd, {"hi"}, false);
    PausingPeer backend(backendFd, {"ho"}, false);

    ASSERT_TRUE(runToEnd(*owned, c.stop, kQuiet * 4));
    EXPECT_EQ(owned->tally.end, c.end);
    EXPECT_EQ(client.received(), "ho");
    EXPECT_EQ(backend.received(), "hi");
  }
}

// A worker that ends with relays parked frees them with its waits.
TEST_P(ParkedRelay, IsFreedWithItsWorker) {
  std::weak_ptr<Owned> left;
  int clientFd = -1;
  int backendFd = -1;
  {
    asio::io_context io;
    auto [client, clientEnd] = side(io);
    auto [backend, backendEnd] = side(io);
    clientFd = clientEnd;
    backendFd = backendEnd;
    auto owned = std::make_shared<Owned>(std::move(client), std::move(backend), RelaySettings{});
    left = owned;
    asio::co_spawn(io, Owned::run(std::move(owned)), asio::detached);
    io.run_for(kQuiet * 4);
    EXPECT_FALSE(left.expired()) << "held by its waits";
  }
  EXPECT_TRUE(left.expired());
  ::close(clientFd);
  ::close(backendFd);
}

INSTANTIATE_TEST_SUITE_P(SpliceAndCopy, ParkedRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

}  // namespace
}  // namespace corvex::tunnel
