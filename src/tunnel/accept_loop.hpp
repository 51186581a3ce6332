// Accepting the clients of one listening socket on the worker that serves them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>

#include "transport/worker_pool.hpp"
#include "tunnel/tunnel_seat.hpp"

namespace corvex::tunnel {

/// How many clients one wake-up accepts at most before the loop gives way
/// to the worker's other tasks; it goes on without a wait after that, as the
/// backlog may hold more.
inline constexpr std::size_t kAcceptsPerTurn = 16;

/// Accepts on `acceptor`, which is on worker `here` of `workers`, until it
/// is closed, serving every client with the seat's settings at that moment
/// on this worker, or on the least busy one when this one serves clearly
/// more of the tunnel's relays (servingWorker). Several loops of one tunnel
/// (one per listening socket and worker) share its relay count: at the limit
/// none accepts and new clients wait in the backlog. Failed accepts warn and,
/// when out of descriptors or memory, pause.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const TunnelSeat& seat,
                                 transport::WorkerPool& workers, std::size_t here);

}  // namespace corvex::tunnel
