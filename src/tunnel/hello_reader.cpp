// Reading a TLS client's hello on a listener that passes TLS through.
#include "tunnel/hello_reader.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "transport/stream_io.hpp"
#include "wire/client_hello.hpp"

namespace corvex::tunnel {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using transport::useTuple;

// The bytes are taken from the socket (waiting on bytes left there would
// wake at once); they reach the backend ahead of the relay.
asio::awaitable<Result<ReadHello>> readHello(tcp::socket& socket, const std::string& already) {
  ReadHello read;
  read.bytes.resize(std::max(wire::kMaxClientHelloStreamBytes, already.size()));
  std::copy(already.begin(), already.end(), read.bytes.begin());
  std::size_t have = already.size();
  for (bool first = true;; first = false) {
    if (!first || have == 0) {
      auto [ec, got] = co_await socket.async_read_some(
          asio::buffer(read.bytes.data() + have, read.bytes.size() - have), useTuple);
      if (ec == asio::error::eof) co_return Error{"connection closed before a TLS ClientHello"};
      if (ec) co_return Error{ec.message(), ec.value()};
      have += got;
    }
    const wire::HelloResult hello =
        wire::parseClientHello({reinterpret_cast<const std::uint8_t*>(read.bytes.data()), have});
    if (hello.state == wire::HelloParse::Invalid) co_return Error{hello.reason};
    if (hello.state == wire::HelloParse::Done) {
      read.bytes.resize(have);
      read.bytes.shrink_to_fit();  // the read room is not kept for the dial
      read.serverName = hello.serverName;
      co_return read;
    }
    if (have == read.bytes.size()) co_return Error{"TLS ClientHello too large"};
  }
}

}  // namespace

asio::awaitable<Result<ReadHello>> readClientHello(tcp::socket& socket,
                                                   std::chrono::nanoseconds limit,
                                                   const std::string& already) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (readHello(socket, already) || timer.async_wait(useTuple));
  if (outcome.index() == 1) co_return Error{"no TLS ClientHello in time"};
  Result<ReadHello> read = std::get<0>(std::move(outcome));
  co_return read;
}

}  // namespace corvex::tunnel
