// ByteStream and its waits over real loopback TCP pairs, plain and TLS.
#include "transport/stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/net.hpp"
#include "support/shared_tls.hpp"
#include "support/tls_peer.hpp"
#include "transport/stream_io.hpp"

namespace corvex::transport {
namespace {

using asio::ip::tcp;

// Two ends of one loopback TCP connection.
std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(server), std::move(client)};
}

// Reads until `want` bytes arrived, the end of stream, or a failure.
asio::awaitable<void> readUpTo(ByteStream& stream, std::size_t want, std::string& into,
                               bool& ended) {
  std::string buffer(kChunkBytes, '\0');
  while (into.size() < want) {
    const StepResult got = stream.readSome(buffer);
    if (got.step == Step::Done) {
      into.append(buffer.data(), got.bytes);
      continue;
    }
    if (got.step != Step::WantRead && got.step != Step::WantWrite) {
      ended = got.step == Step::End;
      co_return;
    }
    const auto [ec] = co_await waitFor(stream, got.step);
    if (ec) co_return;
  }
}

asio::awaitable<void> writeThenClose(ByteStream& stream, const std::string& data, Status& result) {
  result = co_await writeAll(stream, data);
  if (!result) result = co_await closeWrite(stream);
}

asio::awaitable<void> runHandshake(ByteStream& stream, Status& result) {
  result = co_await handshake(stream);
}

class Streams : public ::testing::Test {
 protected:
  // A connected pair of streams: server side first. TLS pairs have finished
  // their handshake.
  std::pair<ByteStream, ByteStream> pair(bool tls) {
    auto [serverSocket, clientSocket] = tcpPair(io_);
    if (!tls) {
      auto server = ByteStream::plain(std::move(serverSocket));
      auto client = ByteStream::plain(std::move(clientSocket));
      EXPECT_TRUE(server && client);
      return {std::move(*server), std::move(*client)};
    }
    auto server = ByteStream::tls(std::move(serverSocket), serverCtx_, TlsRole::Server);
    auto client = ByteStream::tls(std::move(clientSocket), clientCtx_, TlsRole::Client);
    EXPECT_TRUE(server && client);
    Status serverDone = Error{"not run"}, clientDone = Error{"not run"};
    asio::co_spawn(io_, runHandshake(*server, serverDone), asio::detached);
    asio::co_spawn(io_, runHandshake(*client, clientDone), asio::detached);
    run();
    EXPECT_FALSE(serverDone) << serverDone->text;
    EXPECT_FALSE(clientDone) << clientDone->text;
    return {std::move(*server), std::move(*client)};
  }

  // Runs the queued work; bounded, so a stall fails instead of hanging.
  void run() {
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
  }
  // Runs until `done` holds, for at most 20 seconds.
  template <class Done>
  void runUntil(Done done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_for(std::chrono::milliseconds(100));
    }
  }

  asio::io_context io_;
  TlsContext serverCtx_{test::sharedSelfSignedContext(TLS_server_method(), true), {}, {}};
  TlsContext clientCtx_{test::sharedSelfSignedContext(TLS_client_method(), false), {}, {}};
};

// Both kinds carry bytes intact, and the end of one direction (close_notify
// and FIN, or FIN) reaches the peer after every byte before it.
TEST_F(Streams, BytesArriveIntactAndTheEndFollowsThem) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto [server, client] = pair(tls);
    const std::string data = test::randomBytes(3 * 1024 * 1024 + 7, 5);
    Status written = Error{"not run"};
    std::string received;
    bool ended = false;
    asio::co_spawn(io_, writeThenClose(client, data, written), asio::detached);
    asio::co_spawn(io_, readUpTo(server, SIZE_MAX, received, ended), asio::detached);
    run();
    EXPECT_FALSE(written);
    EXPECT_TRUE(ended);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_EQ(test::checksum(received), test::checksum(data));
  }
}

// A stream whose output waits for a peer that does not read still reads
// what that peer sends: its two directions never wait on each other.
TEST_F(Streams, ReadingGoesOnWhileTheWriteToTheSamePeerWaits) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto [server, client] = pair(tls);
    // Far more than the socket buffers hold: the server's write stays blocked.
    const std::string flood = test::randomBytes(32 * 1024 * 1024, 6);
    const std::string answer = test::randomBytes(4 * 1024 * 1024, 7);
    Status flooded = Error{"not run"};
    Status answered = Error{"not run"};
    std::string received;
    bool ended = false;
    asio::co_spawn(io_, writeThenClose(server, flood, flooded), asio::detached);
    asio::co_spawn(io_, writeThenClose(client, answer, answered), asio::detached);
    asio::co_spawn(io_, readUpTo(server, answer.size(), received, ended), asio::detached);
    runUntil([&] { return !answered && received.size() == answer.size(); });
    EXPECT_FALSE(answered);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_EQ(test::checksum(received), test::checksum(answer));
    EXPECT_TRUE(flooded && flooded->text == "not run") << "the flood cannot have been taken";
    server.abort();
    client.abort();
    run();
  }
}

}  // namespace
}  // namespace corvex::transport
