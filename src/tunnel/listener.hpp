// Opening a tunnel: start-time checks, the listener and the accept loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/failure.hpp"
#include "core/notice.hpp"
#include "transport/worker_pool.hpp"
#include "tunnel/handed_sockets.hpp"
#include "tunnel/open_listeners.hpp"
#include "tunnel/socket_file.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/tunnel_seat.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// Opens a TCP listener on an address text (SO_REUSEADDR set; a second
/// listener on the same address and port still fails). An empty host listens
/// on every local address. Fails with a text naming the address and reason.
Result<asio::ip::tcp::acceptor> openListener(const asio::any_io_executor& executor,
                                             const std::string& address);

/// The listener for an address text: a handed-over socket bound there when
/// `handed` holds one, else a new one as openListener opens it.
Result<asio::ip::tcp::acceptor> openOrAdoptListener(const asio::any_io_executor& executor,
                                                    const std::string& address,
                                                    HandedSockets& handed);

/// What the tunnel tasks of one run share with the service that started them.
struct TunnelRuntime {
  transport::WorkerPool& workers;
  Notices notices;
  TlsSetup tls;
  /// The tunnels whose listener has not failed. Set before the tunnel tasks
  /// start and only ever counted down.
  std::atomic<std::int32_t> activeTunnels{0};
  /// Ends the run with a failure the mode reports; callable from any worker.
  std::function<void(Failure)> fail;
  /// Told from the tunnel's worker when a tunnel task ends: its listener
  /// failed or was closed.
  std::function<void()> taskEnded;
  /// The socket files the listeners bound, for the run's end to remove.
  SocketFiles socketFiles;
  /// The listening sockets handed over at start, for the listen sides that
  /// match them.
  HandedSockets handed;
  /// The open listeners, for an upgrade to hand over.
  OpenListeners openListeners;
  /// Told once per tunnel, from its worker, as soon as its listener is open
  /// or its task has given up.
  std::function<void()> tunnelSettled;
};

/// Why a tunnel cannot serve: its own failure (Error), or settings that fail
/// the whole run at start (Failure).
using ListenFailure = std::variant<Error, Failure>;

/// The TLS contexts of a tunnel that does not serve yet: every connect
/// side's after its start-time check (invalid custom settings: a Failure with
/// status 2), then the listen side's (its warnings handed on once; invalid
/// custom settings: a Failure with status 2; no usable certificate: an
/// Error).
std::optional<ListenFailure> prepareTunnel(TunnelState& state, const TlsSetup& tls);

/// How a tunnel task starts.
struct TunnelStart {
  /// prepareTunnel has run on its settings already.
  bool prepared = false;
  /// One of the tunnels of the start: counted in `activeTunnels`, and told
  /// to `tunnelSettled`.
  bool counted = true;
};

/// Runs one tunnel on the calling worker: prepares its settings unless
/// `start` says that was done (a Failure fails the run), opens the plain or
/// TLS listener on its address or socket file (an invalid listen side fails
/// the run with status 2), or takes the handed-over sockets bound there, and
/// accepts until the listener is closed (a socket file the run bound is
/// removed then). Every worker accepts the clients it serves, with the
/// seat's settings at that moment: on an address it binds itself, with
/// several workers, a socket per worker sharing the address (SO_REUSEPORT,
/// the first bound alone, so that a second run there still fails); a
/// socket file or handed-over sockets are spread over all workers. While it
/// accepts, each of its sockets is one of the runtime's open listeners. At the tunnel's relay limit
/// it stops accepting until a relay ends. When the listener cannot be opened it warns "Failed to
/// start tunnel: %s." and returns; a counted tunnel is counted off `activeTunnels`, and the last
/// one to go fails the run with status 4.
asio::awaitable<void> initTunnel(std::shared_ptr<TunnelSeat> seat,
                                 std::shared_ptr<TunnelRuntime> runtime, TunnelStart start = {});

}  // namespace corvex::tunnel
