// Accepting the clients of one listening socket on the worker that serves them.
#include "tunnel/accept_loop.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/accept.hpp"
#include "transport/drained_wait.hpp"
#include "transport/stream_io.hpp"
#include "transport/tcp_tuning.hpp"
#include "tunnel/accept_backoff.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/listen_spread.hpp"

namespace corvex::tunnel {

using asio::ip::tcp;
using transport::useTuple;

namespace {

// Waits until the tunnel is below its relay limit again, or the listener is
// closed. A relay that ends on another worker wakes the wait through the
// gate's executor.
asio::awaitable<void> waitBelowLimit(const tcp::acceptor& acceptor, RelayCount& relays) {
  const auto executor = co_await asio::this_coro::executor;
  const auto gate = std::make_shared<asio::steady_timer>(executor);
  const std::uint64_t waiter = relays.addWaiter([executor, weakGate = std::weak_ptr(gate)] {
    asio::post(executor, [weakGate] {
      if (const auto gate = weakGate.lock()) gate->cancel();
    });
  });
  // Checked again after the waiter is in place: a relay that ended in
  // between found no one to wake.
  while (relays.atLimit() && acceptor.is_open()) {
    gate->expires_at(asio::steady_timer::time_point::max());
    [[maybe_unused]] auto [woken] = co_await gate->async_wait(useTuple);
  }
  relays.removeWaiter(waiter);
}

// Errors after which the next accept may well succeed at once: the client
// gave up before it was taken.
bool passing(const std::error_code& ec) {
  return ec.value() == ECONNABORTED || ec.value() == EPROTO;
}

}  // namespace

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const TunnelSeat& seat,
                                 transport::WorkerPool& workers, std::size_t here) {
  // Only the label asio keeps with a handed-over descriptor: a socket file's
  // listener reads as IPv6 here, and nothing reads the label of its clients.
  const tcp protocol = acceptor.local_endpoint().protocol();
  const auto executor = co_await asio::this_coro::executor;
  // The accepts below must never block: another worker may have taken the
  // client this one was woken for.
  std::error_code ignored;
  acceptor.non_blocking(true, ignored);
  // A client whose handshake ended before the option was set on the
  // listener did not take it: until the backlog is first found empty, the
  // accepted sockets get their own call.
  const bool listenerNoDelay = transport::noDelayForAccepted(acceptor.native_handle());
  bool backlogDrained = false;
  asio::steady_timer pause(executor);
  AcceptBackoff backoff;
  std::size_t thisTurn = 0;
  std::vector<std::int64_t> live;
  for (;;) {
    if (!acceptor.is_open()) co_return;
    // At the limit new clients wait in the listen backlog: none is accepted
    // only to be dropped. The settings a reload puts in place share the
    // count of those they replace.
    const std::shared_ptr<RelayCount> relays = seat.current()->relays;
    if (!relays->tryStart()) {
      co_await waitBelowLimit(acceptor, *relays);
      continue;
    }
    std::error_code ec;
    const int fd = platform::acceptClient(acceptor.native_handle(), ec);
    if (fd < 0) {
      relays->cancelStart();
      if (!acceptor.is_open()) co_return;  // closed for a drain
      if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) {
        // Waited for only once the backlog is empty: the poller reports a
        // new client as an edge, and none is due for those already there.
        // And told so, so that the wait changes no registration.
        thisTurn = 0;
        backlogDrained = true;
        transport::foundEmpty(acceptor, transport::Readiness::Read);
        [[maybe_unused]] auto [waited, events] =
            co_await transport::waitAfterDrained(acceptor, transport::Readiness::Read, useTuple);
        continue;
      }
      if (passing(ec)) continue;
      const std::shared_ptr<TunnelState> state = seat.current();
      state->notices.warn(Error{ec.message(), ec.value()},
                          "Failed to build connect from client: %s.", {state->name});
      co_await backoff.pauseAfter(ec, pause);
      continue;
    }
    backoff.succeeded();
    // The settings in place when the client arrived stay with it.
    const std::shared_ptr<TunnelState> state = seat.current();
    relays->livePerWorker(live);
    const std::size_t serving = servingWorker(live, here);
    RelayTicket ticket(relays, RelayTicket::Reserved{}, serving);
    const auto noDelay = listenerNoDelay && backlogDrained
                             ? transport::ByteStream::NoDelay::AlreadySet
                             : transport::ByteStream::NoDelay::ToSet;
    auto connection = handleConn(AcceptedSocket(protocol, fd, noDelay), std::move(ticket), state);
    if (serving == here) {
      asio::co_spawn(executor, std::move(connection), asio::detached);
    } else {
      // As a descriptor, which the serving worker's task adopts: nothing on
      // this worker refers to it then.
      asio::co_spawn(workers.context(serving), std::move(connection), asio::detached);
    }
    if (++thisTurn == kAcceptsPerTurn) {
      thisTurn = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

}  // namespace corvex::tunnel
