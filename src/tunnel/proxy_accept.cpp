#include "tunnel/proxy_accept.hpp"

#include <sys/socket.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "transport/stream_io.hpp"
#include "tunnel/proxy_addresses.hpp"

namespace corvex::tunnel {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using transport::useTuple;

// Takes `count` bytes that are known to be queued on the socket.
Status consume(int fd, std::uint8_t* into, std::size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(fd, into, count, MSG_DONTWAIT);
    if (got > 0) {
      into += got;
      count -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return Error{got == 0 ? "connection closed" : std::strerror(errno), got == 0 ? 0 : errno};
    }
  }
  return std::nullopt;
}

// Looks at what has arrived without taking it, so that nothing past the
// header leaves the socket. Bytes of a header still incomplete are taken
// (they are header, whatever follows), so the next wait sleeps until more
// arrive instead of waking at once on bytes already seen. A balancer sends
// its header at once, so the first look comes before any wait.
asio::awaitable<Result<wire::ProxyParseResult>> readHeader(tcp::socket& socket) {
  std::array<std::uint8_t, wire::kMaxV2HeaderBytes + 1> bytes;
  std::size_t taken = 0;
  const int fd = socket.native_handle();
  for (;;) {
    // MSG_DONTWAIT: an accepted socket is blocking until its first wait.
    const ssize_t peeked =
        ::recv(fd, bytes.data() + taken, bytes.size() - taken, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error{std::strerror(errno), errno};
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
      if (waited) co_return Error{waited.message(), waited.value()};
      continue;
    }
    if (peeked == 0) co_return Error{"connection closed before a PROXY header"};
    const std::size_t seen = taken + static_cast<std::size_t>(peeked);
    wire::ProxyParseResult parsed = wire::parseProxyHeader({bytes.data(), seen});
    if (parsed.state == wire::ProxyParse::Invalid) co_return parsed;
    const std::size_t wanted =
        parsed.state == wire::ProxyParse::Done ? parsed.length - taken : seen - taken;
    if (Status failed = consume(fd, bytes.data() + taken, wanted)) co_return *failed;
    taken += wanted;
    if (parsed.state == wire::ProxyParse::Done) co_return parsed;
  }
}

}  // namespace

Result<wire::ProxyHeader> socketAddresses(const tcp::socket& socket) {
  std::error_code ec;
  const tcp::endpoint source = socket.remote_endpoint(ec);
  // A client of a socket file has no address a header could carry.
  const int family = ec ? AF_UNSPEC : source.data()->sa_family;
  if (!ec && family != AF_INET && family != AF_INET6) return wire::ProxyHeader{};
  tcp::endpoint destination;
  if (!ec) destination = socket.local_endpoint(ec);
  if (ec) return Error{ec.message(), ec.value()};
  return addressesOf(source, destination);
}

std::chrono::nanoseconds proxyHeaderLimit(std::chrono::nanoseconds handshakeTimeout) {
  if (handshakeTimeout.count() > 0) return handshakeTimeout;
  return kProxyHeaderTimeout;
}

asio::awaitable<Result<wire::ProxyHeader>> acceptProxyHeader(tcp::socket& socket,
                                                             const ProxySettings& settings,
                                                             std::chrono::nanoseconds limit) {
  if (!settings.anySource) {
    std::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return Error{ec.message(), ec.value()};
    if (!anyBlockContains(settings.from, peer.address())) {
      co_return Error{"source not allowed to send a PROXY header"};
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (readHeader(socket) || timer.async_wait(useTuple));
  if (outcome.index() == 1) co_return Error{"no PROXY header in time"};
  Result<wire::ProxyParseResult> read = std::get<0>(std::move(outcome));
  if (!read) co_return read.error();
  if (read->state == wire::ProxyParse::Invalid) co_return Error{read->reason};
  if (read->header.local) co_return socketAddresses(socket);
  co_return std::move(read->header);
}

}  // namespace corvex::tunnel
