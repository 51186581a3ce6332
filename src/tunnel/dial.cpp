// Dialling the backend, plain or TLS, within the dial limit.
#include "tunnel/dial.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "tunnel/address.hpp"
#include "tunnel/endpoints.hpp"
#include "tunnel/stream_io.hpp"

namespace corvex::tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

Error dialError(const std::string& address, const std::string& why, int code = 0) {
  return Error{"dial tcp " + address + ": " + why, code};
}

Result<ByteStream> wrap(tcp::socket socket, const TlsContext* tls) {
  if (tls == nullptr) return ByteStream::plain(std::move(socket));
  auto stream = ByteStream::tls(std::move(socket), tls->ctx.get(), TlsRole::Client);
  if (!stream) return stream;
  if (tls->prepare) {
    if (Status failed = tls->prepare(stream->ssl())) return *failed;
  }
  return stream;
}

// Error texts of the system end with no full stop: the warning adds its own.
std::string reason(const std::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The endpoints in turn until one connects. Each step keeps its own reason,
// so a socket that cannot be made (no descriptor left) reads "socket: ..."
// rather than whatever a range connect makes of it; the last reason wins.
asio::awaitable<Result<tcp::socket>> connectFirst(const Endpoints& endpoints) {
  tcp::socket socket(co_await asio::this_coro::executor);
  Error last{"connect: no address to dial"};
  for (const tcp::endpoint& endpoint : endpoints) {
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = Error{"socket: " + reason(ec), ec.value()};
      continue;
    }
    auto [connectError] = co_await socket.async_connect(endpoint, useTuple);
    if (!connectError) co_return std::move(socket);
    last = Error{"connect: " + reason(connectError), connectError.value()};
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return last;
}

asio::awaitable<Result<ByteStream>> connectAndHandshake(const std::string& address,
                                                        const TlsContext* tls) {
  const auto target = splitAddressText(address);
  if (!target) co_return Error{"dial tcp: " + target.error().text};
  const auto endpoints = co_await dialEndpoints(*target);
  if (!endpoints) co_return dialError(address, endpoints.error().text);

  auto socket = co_await connectFirst(*endpoints);
  if (!socket) co_return dialError(address, socket.error().text, socket.error().sysErrno);

  auto stream = wrap(std::move(*socket), tls);
  if (!stream) co_return dialError(address, stream.error().text);
  Status failed = co_await handshake(*stream);
  if (failed) {
    if (tls->failureReason) {
      if (Status reason = tls->failureReason(stream->ssl())) co_return *reason;
    }
    co_return dialError(address, "tls: " + failed->text);
  }
  co_return stream;
}

}  // namespace

asio::awaitable<Result<ByteStream>> dial(const std::string& address, std::int64_t timeoutNs,
                                         const TlsContext* tls) {
  if (timeoutNs < 0) co_return dialError(address, "i/o timeout");
  if (timeoutNs == 0) {
    Result<ByteStream> stream = co_await connectAndHandshake(address, tls);
    co_return stream;
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(timeoutNs));
  auto outcome = co_await (connectAndHandshake(address, tls) || timer.async_wait(useTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return dialError(address, "i/o timeout");
}

}  // namespace corvex::tunnel
