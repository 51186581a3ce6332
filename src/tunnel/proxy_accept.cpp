// Reading the PROXY header a load balancer sends before its client's bytes.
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

// One header on its way in. Bytes of a header still incomplete are taken
// (they are header, whatever follows), so that the next wait sleeps until
// more arrive instead of waking at once on bytes already seen. What follows
// the header is either left on the socket, found by looking without taking
// (MSG_PEEK) and taking exactly the header, or taken in the same read and
// kept here for the caller: one system call less, for a caller that can send
// those bytes on itself.
class HeaderRead {
 public:
  HeaderRead(int fd, bool takeFollowing) : fd_(fd), takeFollowing_(takeFollowing) {}

  /// One look at the socket, never waiting: the header once it is complete
  /// or can no longer be one, nothing when more must arrive first.
  using Step = Result<std::optional<wire::ProxyParseResult>>;
  Step step() {
    // MSG_DONTWAIT: an accepted socket is blocking until its first wait.
    const int flags = MSG_DONTWAIT | (takeFollowing_ ? 0 : MSG_PEEK);
    ssize_t got;
    do {
      got = ::recv(fd_, bytes_.data() + taken_, bytes_.size() - taken_, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step(std::nullopt);
      return Error{std::strerror(errno), errno};
    }
    if (got == 0) return Error{"connection closed before a PROXY header"};
    const std::size_t seen = taken_ + static_cast<std::size_t>(got);
    wire::ProxyParseResult parsed = wire::parseProxyHeader({bytes_.data(), seen});
    if (parsed.state == wire::ProxyParse::Invalid) return Step(std::move(parsed));
    const bool done = parsed.state == wire::ProxyParse::Done;
    if (takeFollowing_) {
      if (done) following_.assign(bytes_.begin() + parsed.length, bytes_.begin() + seen);
      taken_ = seen;
    } else {
      const std::size_t wanted = (done ? parsed.length : seen) - taken_;
      if (Status failed = consume(fd_, bytes_.data() + taken_, wanted)) return *failed;
      taken_ += wanted;
    }
    // The buffer holds one byte more than the longest header, so a header
    // still incomplete means the socket had nothing more: wait next.
    if (done) return Step(std::move(parsed));
    return Step(std::nullopt);
  }

  /// What came after the header in the same reads (when taken).
  std::string& following() { return following_; }

 private:
  int fd_;
  bool takeFollowing_;
  std::array<std::uint8_t, wire::kMaxV2HeaderBytes + 1> bytes_;
  std::size_t taken_ = 0;
  std::string following_;
};

// Waits for the socket and looks again until the header is there.
asio::awaitable<Result<wire::ProxyParseResult>> readRest(tcp::socket& socket, HeaderRead& read) {
  for (;;) {
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    if (waited) co_return Error{waited.message(), waited.value()};
    HeaderRead::Step step = read.step();
    if (!step) co_return step.error();
    if (*step) co_return std::move(**step);
  }
}

// The header within `limit`. A balancer sends its header at once, so the
// first look comes before any wait, and a header found there needs no timer.
// What follows the header goes to `following` when it is given.
asio::awaitable<Result<wire::ProxyParseResult>> readHeader(tcp::socket& socket,
                                                           std::chrono::nanoseconds limit,
                                                           std::string* following) {
  HeaderRead read(socket.native_handle(), following != nullptr);
  HeaderRead::Step first = read.step();
  if (!first) co_return first.error();
  if (!*first) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (readRest(socket, read) || timer.async_wait(useTuple));
    if (outcome.index() == 1) co_return Error{"no PROXY header in time"};
    Result<wire::ProxyParseResult> rest = std::get<0>(std::move(outcome));
    if (!rest) co_return rest.error();
    first = HeaderRead::Step(std::move(*rest));
  }
  if (following != nullptr) *following = std::move(read.following());
  co_return std::move(**first);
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
                                                             std::chrono::nanoseconds limit,
                                                             std::string* following) {
  if (!settings.anySource) {
    std::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) co_return Error{ec.message(), ec.value()};
    if (!anyBlockContains(settings.from, peer.address())) {
      co_return Error{"source not allowed to send a PROXY header"};
    }
  }
  Result<wire::ProxyParseResult> parsed = co_await readHeader(socket, limit, following);
  if (!parsed) co_return parsed.error();
  if (parsed->state == wire::ProxyParse::Invalid) co_return Error{parsed->reason};
  if (parsed->header.local) co_return socketAddresses(socket);
  co_return std::move(parsed->header);
}

}  // namespace corvex::tunnel
