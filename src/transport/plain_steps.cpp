// The writes of a plain direction, on the worker's reactor.
#include "transport/plain_steps.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <cerrno>
#include <vector>

#include "transport/stream_io.hpp"

namespace corvex::transport {

namespace {

Status failure(const std::error_code& ec) { return Error{ec.message(), ec.value()}; }

// How one write step went: `bytes` taken, the socket full (`full`, also
// after a part was taken), or failed.
struct Written {
  std::size_t bytes = 0;
  bool full = false;
  Status failed;
};

Written sendStep(int fd, std::span<const char> data) {
  for (;;) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, true, {}};
    if (n < 0) return {0, false, Error{"send failed", errno}};
    const auto sent = static_cast<std::size_t>(n);
    return {sent, sent < data.size(), {}};
  }
}

Written spliceOutStep(const PipeLease& pipe, int fd) {
  for (;;) {
    const ssize_t n =
        ::splice(pipe.readFd(), nullptr, fd, nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {0, true, {}};
    if (n <= 0) return {0, false, Error{"splice failed", n == 0 ? EPIPE : errno}};
    const auto sent = static_cast<std::size_t>(n);
    return {sent, sent < pipe.held, {}};
  }
}

}  // namespace

// Waits for room after a step found `to` full.
asio::awaitable<WaitResult> waitForRoom(ByteStream& to) {
  to.drain().afterWriteFull(to.socket());
  WaitResult waited = co_await waitDrained(to, Readiness::Write);
  co_return waited;
}

asio::awaitable<Status> sendAll(ByteStream& to, std::span<const char> data) {
  Written step = sendStep(to.fd(), data);
  if (step.failed) co_return step.failed;
  // The usual case: taken whole, no wait, no copy.
  if (step.bytes == data.size()) co_return std::nullopt;
  std::vector<char> rest(data.begin() + static_cast<std::ptrdiff_t>(step.bytes), data.end());
  std::span<const char> left(rest);
  while (!left.empty()) {
    if (step.full) {
      const auto [ec] = co_await waitForRoom(to);
      if (ec) co_return failure(ec);
    }
    step = sendStep(to.fd(), left);
    if (step.failed) co_return step.failed;
    left = left.subspan(step.bytes);
  }
  co_return std::nullopt;
}

asio::awaitable<Status> spliceAllOut(PipeLease& pipe, ByteStream& to) {
  while (pipe.held > 0) {
    const Written step = spliceOutStep(pipe, to.fd());
    if (step.failed) co_return step.failed;
    pipe.held -= step.bytes;
    if (step.full) {
      const auto [ec] = co_await waitForRoom(to);
      if (ec) co_return failure(ec);
    }
  }
  co_return std::nullopt;
}

}  // namespace corvex::transport
