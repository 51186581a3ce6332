// Waiting coroutines over ByteStream's non-blocking steps.
#include "transport/stream_io.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "transport/drained_wait.hpp"

namespace corvex::transport {

namespace {

using namespace asio::experimental::awaitable_operators;

Error waitError(const std::error_code& ec) { return Error{ec.message(), ec.value()}; }

enum class Goal { Handshake, CloseWrite };

asio::awaitable<Status> driveToEnd(ByteStream& stream, Goal goal) {
  for (;;) {
    StepResult result = goal == Goal::Handshake ? stream.handshakeStep() : stream.closeWriteStep();
    if (result.step == Step::Failed) co_return result.error;
    if (result.step == Step::Done || result.step == Step::End) co_return std::nullopt;
    const auto [ec] = co_await waitFor(stream, result.step);
    if (ec) co_return waitError(ec);
  }
}

}  // namespace

asio::awaitable<WaitResult> waitDrained(ByteStream& stream, Readiness readiness) {
  // A stopped stream's cancel has passed already and would not reach a new
  // wait.
  if (stream.aborted()) co_return WaitResult(asio::error::operation_aborted);
  SocketDrain& drain = stream.drain();
  if (!drain.mayWait(readiness)) co_return WaitResult();
  auto& socket = stream.socket();
  if (readiness == Readiness::Read && drain.watchBeforeThisWait()) (void)watchPeerEnd(socket);
  const auto [ec, events] = co_await waitAfterDrained(socket, readiness, useTuple);
  if (!ec) drain.waitEnded(socket, readiness, events);
  co_return WaitResult(ec);
}

namespace {

// Waits to read while output of this stream waits and no writer tends it
// (records a read made, or a handshake flight): the output leaves whenever
// the socket takes it, and the wait ends as soon as the socket is readable.
// Waiting for the output first would stall a peer that does not read while
// its own write waits for us. Rare, and a writer may start to wait for the
// same socket meanwhile: these are asio's own waits, which re-arm the
// socket but do not take an event from the writer's.
asio::awaitable<WaitResult> readWhileFlushing(ByteStream& stream) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = stream.socket();
  for (;;) {
    // A failed flush ends the flushing; the next read tells why.
    if (stream.flushStep().step != Step::WantWrite) break;
    auto first = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, useTuple) ||
                           socket.async_wait(asio::ip::tcp::socket::wait_write, useTuple));
    if (first.index() == 0) co_return std::get<0>(first);
    if (const auto [ec] = std::get<1>(first); ec) co_return WaitResult(ec);
  }
  WaitResult waited = co_await waitDrained(stream, Readiness::Read);
  co_return waited;
}

// Waits for a TLS socket to take bytes, telling readers meanwhile that the
// waiting output is in hand.
asio::awaitable<WaitResult> writeWaitTended(ByteStream& stream) {
  stream.setWriterWaiting(true);
  WaitResult waited = co_await waitDrained(stream, Readiness::Write);
  stream.setWriterWaiting(false);
  co_return waited;
}

}  // namespace

// The wait of a stream the relay has stopped using: over at once.
asio::awaitable<WaitResult> stoppedWait() { co_return WaitResult(asio::error::operation_aborted); }

asio::awaitable<WaitResult> waitFor(ByteStream& stream, Step want) {
  if (stream.aborted()) return stoppedWait();
  if (want == Step::WantWrite) {
    if (stream.isTls()) return writeWaitTended(stream);
    return waitDrained(stream, Readiness::Write);
  }
  if (stream.hasPendingOutput() && !stream.writerWaiting()) return readWhileFlushing(stream);
  // A plain source copied to TLS waits as asio does, re-arming its socket:
  // measured, the wait without re-arming made its transfers unfair (one of
  // 16 downloads got half the others' share), while it saves nothing there
  // that counts next to the TLS side's work. Between plain sockets the
  // splice path has waits of its own.
  if (!stream.isTls())
    return stream.socket().async_wait(asio::ip::tcp::socket::wait_read, useTuple);
  return waitDrained(stream, Readiness::Read);
}

asio::awaitable<Status> handshake(ByteStream& stream) {
  Status status = co_await driveToEnd(stream, Goal::Handshake);
  co_return status;
}

asio::awaitable<Status> handshakeWithin(ByteStream& stream, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) {
    Status status = co_await handshake(stream);
    co_return status;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (handshake(stream) || timer.async_wait(useTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return Error{"TLS handshake timed out"};
}

asio::awaitable<Status> closeWrite(ByteStream& stream) {
  Status status = co_await driveToEnd(stream, Goal::CloseWrite);
  co_return status;
}

asio::awaitable<void> closeAfterPeerEnds(ByteStream& stream, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds onceStopped) {
  using Clock = std::chrono::steady_clock;
  const int fd = stream.fd();
  ::shutdown(fd, SHUT_WR);
  auto giveUp = Clock::now() + limit;
  asio::steady_timer deadline(co_await asio::this_coro::executor, giveUp);
  const std::span<char> scratch = threadBuffer();
  bool stopped = false;
  for (;;) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    // A peer that keeps the socket readable would win every race with the
    // timer below.
    if (Clock::now() >= giveUp) break;
    // One wait per read, even when more is at hand: the worker's other
    // connections get their turn.
    auto waited =
        co_await (stream.socket().async_wait(asio::ip::tcp::socket::wait_read, useTuple) ||
                  deadline.async_wait(useTuple));
    if (waited.index() == 1) break;
    const auto [ec] = std::get<0>(waited);
    if (ec == asio::error::operation_aborted && !stopped) {
      stopped = true;
      giveUp = std::min(giveUp, Clock::now() + onceStopped);
      deadline.expires_at(giveUp);
    } else if (ec) {
      break;
    }
  }
  stream.close();
}

asio::awaitable<Status> writeAll(ByteStream& stream, std::span<const char> data) {
  std::vector<char> copy;
  while (!data.empty() || stream.hasPendingOutput()) {
    const StepResult result = data.empty() ? stream.flushStep() : stream.writeSome(data);
    if (result.step == Step::Failed) co_return result.error;
    if (result.step == Step::Done) {
      data = data.subspan(result.bytes);
      continue;
    }
    if (copy.empty() && !data.empty()) {
      copy.assign(data.begin(), data.end());
      data = copy;
    }
    const auto [ec] = co_await waitFor(stream, result.step);
    if (ec) co_return waitError(ec);
  }
  co_return std::nullopt;
}

std::span<char> threadBuffer() {
  thread_local std::array<char, kChunkBytes> buffer;
  return buffer;
}

}  // namespace corvex::transport
