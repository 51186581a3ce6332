// Dialling the backend, plain or TLS, within the dial limit.
#include "tunnel/dial.hpp"

#include <asio/connect.hpp>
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

asio::awaitable<Result<ByteStream>> connectAndHandshake(const std::string& address,
                                                        const TlsContext* tls) {
  const auto target = splitAddressText(address);
  if (!target) co_return Error{"dial tcp: " + target.error().text};
  const auto endpoints = co_await dialEndpoints(*target);
  if (!endpoints) co_return dialError(address, endpoints.error().text);

  tcp::socket socket(co_await asio::this_coro::executor);
  const auto connected = co_await asio::async_connect(socket, *endpoints, useTuple);
  if (const std::error_code ec = std::get<0>(connected))
    co_return dialError(address, "connect: " + ec.message(), ec.value());

  auto stream = wrap(std::move(socket), tls);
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
