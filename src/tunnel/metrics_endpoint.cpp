// The metrics endpoint: HTTP/1.1 GET /metrics and /healthz on a listener of its own.
#include "tunnel/metrics_endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "transport/stream_io.hpp"
#include "tunnel/accept_backoff.hpp"

namespace corvex::tunnel {

using transport::useTuple;

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Covers one client's request and response together: a head that took 3 s to arrive leaves 2 s for
// the write.
constexpr std::chrono::seconds kRequestTime(5);

// Reads until the head is complete, bad, too large, or the time is up.
asio::awaitable<observe::ParsedHead> readHead(tcp::socket& socket, asio::steady_timer& deadline) {
  std::string received;
  char chunk[2048];
  for (;;) {
    // Whichever side finishes first cancels the other. The deadline is not re-armed between reads,
    // so a client sending a byte at a time gains no extra time.
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), useTuple) ||
                             deadline.async_wait(useTuple));
    // Time-out and read error, end of stream included, both report Incomplete, which makes
    // answer() close the socket without a response.
    if (outcome.index() != 0) co_return observe::ParsedHead{observe::HeadState::Incomplete, {}};
    const auto [ec, n] = std::get<0>(outcome);
    if (ec) co_return observe::ParsedHead{observe::HeadState::Incomplete, {}};
    received.append(chunk, n);
    // The head may be split over several reads, so the whole text received so far is parsed again
    // each time.
    observe::ParsedHead parsed = observe::parseRequestHead(received);
    if (parsed.state != observe::HeadState::Incomplete) co_return parsed;
  }
}

// Takes the socket by value because the coroutine runs detached and its frame must own it.
// `routes` is only borrowed and must outlive every answer still running, even after serveMetrics
// has returned.
asio::awaitable<void> answer(tcp::socket socket, const observe::Routes& routes) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kRequestTime);
  const observe::ParsedHead parsed = co_await readHead(socket, deadline);
  if (parsed.state != observe::HeadState::Incomplete) {
    const observe::Response response = parsed.state == observe::HeadState::Complete
                                           ? observe::route(parsed.head, routes)
                                           : observe::refusal(parsed.state);
    const std::string text = observe::responseText(response);
    // The write borrows `text`, a named local that lives until the wait is over.
    co_await (asio::async_write(socket, asio::buffer(text), useTuple) ||
              deadline.async_wait(useTuple));
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serveMetrics(tcp::acceptor& acceptor, const observe::Routes& routes) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  AcceptBackoff backoff;
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    // Closing the acceptor aborts the pending accept, which ends the loop; other errors are
    // retried after a pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await backoff.pauseAfter(ec, pause);
      continue;
    }
    backoff.succeeded();
    // Spawned rather than awaited, so a slow client does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), routes), asio::detached);
  }
}

}  // namespace corvex::tunnel
