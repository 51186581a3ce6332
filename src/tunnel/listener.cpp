// Opening a tunnel: start-time checks, the listener and the accept loop.
#include "tunnel/listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <variant>

#include "core/exit_status.hpp"
#include "platform/append_file.hpp"
#include "transport/stream_io.hpp"
#include "tunnel/accept_backoff.hpp"
#include "tunnel/address.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/endpoints.hpp"
#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {

using transport::useTuple;

namespace {

using asio::ip::tcp;

Error listenError(const std::string& address, const std::string& why, int code = 0) {
  return Error{"listen tcp " + address + ": " + why, code};
}

Status bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool everyAddress) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Both IP versions on one socket when listening on every address.
  if (!ec && everyAddress && endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (!ec) return std::nullopt;
  std::error_code ignored;
  acceptor.close(ignored);
  return Error{ec.message(), ec.value()};
}

// An open listen side, and its socket file when it listens on one.
struct OpenedListener {
  tcp::acceptor acceptor;
  std::shared_ptr<SocketFile> file;
};

// The listener on the tunnel's socket file, which the run's end removes
// should no drain have closed it first.
Result<OpenedListener, ListenFailure> openSocketFile(const asio::any_io_executor& executor,
                                                     const TunnelState& state,
                                                     const std::string& path,
                                                     TunnelRuntime& runtime) {
  const auto mode = unixMode(state.tunnel.Listen.UnixMode);
  if (!mode) {
    return ListenFailure(Failure(kExitSettings, "Tunnel %s listen settings is invalid.",
                                 {state.name}, mode.error()));
  }
  auto listener = openSocketFileListener(executor, path, *mode);
  if (!listener) return ListenFailure(listener.error());
  runtime.socketFiles.add(listener->file);
  return OpenedListener{std::move(listener->acceptor), std::move(listener->file)};
}

// A handed-over socket file's listener. Its file stays with whoever bound
// it, unless the process this one replaces passed it on.
Result<OpenedListener, ListenFailure> adoptSocketFile(const asio::any_io_executor& executor,
                                                      const platform::InheritedSocket& handed,
                                                      TunnelRuntime& runtime) {
  // The same label as a socket file this run binds itself.
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.assign(tcp::v6(), handed.fd, ec);
  if (ec) {
    platform::closeFd(handed.fd);
    return ListenFailure(Error{"listen unix " + handed.path + ": " + ec.message(), ec.value()});
  }
  std::shared_ptr<SocketFile> file = handed.ownsFile ? socketFileAt(handed.path) : nullptr;
  if (file) runtime.socketFiles.add(file);
  return OpenedListener{std::move(acceptor), std::move(file)};
}

// The listen side's TLS context, when it lists certificates.
std::optional<ListenFailure> prepareListenTls(TunnelState& state, const TlsSetup& tls) {
  if (!state.listensWithTls()) return std::nullopt;
  BuiltTls built = tls.listenContext(state.tunnel, state.resumption());
  // The listen side's warnings are written once: its context is built once.
  state.notices.handAll(built.warnings);
  if (built.invalid) {
    return ListenFailure(Failure(kExitSettings, "Tunnel %s listen settings is invalid.",
                                 {state.name}, built.invalid));
  }
  if (built.unusable) return ListenFailure(*built.unusable);
  state.listenTls.replace({std::move(built.context), std::nullopt});
  return std::nullopt;
}

// The listener itself, on the tunnel's socket file or its address.
Result<OpenedListener, ListenFailure> openTunnelListener(const asio::any_io_executor& executor,
                                                         const TunnelState& state,
                                                         TunnelRuntime& runtime) {
  if (const std::string* path = config::socketFile(state.tunnel.Listen.Unix)) {
    if (const auto handed = runtime.handed.takeUnix(*path))
      return adoptSocketFile(executor, *handed, runtime);
    return openSocketFile(executor, state, *path, runtime);
  }
  auto listener = openOrAdoptListener(
      executor, addressText(state.tunnel.Listen.Addr, state.tunnel.Listen.Port), runtime.handed);
  if (!listener) return ListenFailure(listener.error());
  return OpenedListener{std::move(*listener), nullptr};
}

// A connect side's start-time check, then its context, built once and
// shared by every dial through it.
MaybeFailure prepareConnectTls(const config::TCPConnect& connect, TlsSlot& slot,
                               const TunnelState& state, const TlsSetup& tls) {
  if (!connect.ConnectTLS) return std::nullopt;
  if (Status invalid = tls.checkConnect(connect)) {
    return Failure(kExitSettings, "Tunnel %s connect settings is invalid.", {state.name}, invalid);
  }
  BuiltTls built = tls.connectContext(connect, state.name);
  slot.replace({built.context, built.unusable ? built.unusable : built.invalid});
  return std::nullopt;
}

// The tunnel's own connect side and every route's.
MaybeFailure prepareConnectSides(TunnelState& state, const TlsSetup& tls) {
  if (MaybeFailure failed = prepareConnectTls(state.tunnel.Connect, state.connectTls, state, tls))
    return failed;
  for (RouteState& route : state.routes) {
    if (MaybeFailure failed = prepareConnectTls(route.connect, route.tls, state, tls))
      return failed;
  }
  return std::nullopt;
}

void countListenFailure(const TunnelState& state, TunnelRuntime& runtime, const Error& error,
                        bool counted) {
  state.notices.warn(error, "Failed to start tunnel: %s.", {state.name});
  if (counted && runtime.activeTunnels.fetch_sub(1) == 1) {
    runtime.fail(Failure(kExitLaunch, "No tunnels were activated."));
  }
}

// Waits until the tunnel is below its relay limit again, or its listener
// is closed. A relay that ends on another worker wakes the wait through the
// gate's executor.
asio::awaitable<void> waitBelowLimit(const tcp::acceptor& acceptor, RelayCount& relays) {
  const auto executor = co_await asio::this_coro::executor;
  const auto gate = std::make_shared<asio::steady_timer>(executor);
  relays.setWaiter([executor, weakGate = std::weak_ptr(gate)] {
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
  relays.setWaiter(nullptr);
}

// Lets the service close the listener from its own thread: the close runs on
// the listener's worker and wakes a wait at the relay limit. A socket file
// goes first, while the open listener still holds its inode: once closed,
// the inode's number may pass to a file another run binds at the path.
// The listener leaves the open ones before its descriptor is closed.
bool installClose(const std::shared_ptr<tcp::acceptor>& acceptor,
                  const std::shared_ptr<SocketFile>& file, TunnelSeat& seat,
                  OpenListeners& openListeners, const asio::any_io_executor& executor) {
  return seat.listener.install([executor, weakAcceptor = std::weak_ptr(acceptor),
                                owner = static_cast<const void*>(acceptor.get()), file, &seat,
                                &openListeners] {
    // At once, on the service's thread: an upgrade asked for next hands the
    // copy no listener that is closing.
    openListeners.remove(owner);
    asio::post(executor, [weakAcceptor, file] {
      std::error_code ignored;
      if (const auto acceptor = weakAcceptor.lock()) {
        if (file) file->remove();
        acceptor->close(ignored);
      }
    });
    seat.current()->relays->wake();
  });
}

// Borrows everything from initTunnel's frame, which awaits it until the
// listener is closed.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const TunnelSeat& seat,
                                 const TunnelRuntime& runtime) {
  // Only the label asio keeps with a handed-over descriptor: a socket file's
  // listener reads as IPv6 here, and nothing reads the label of its clients.
  const tcp protocol = acceptor.local_endpoint().protocol();
  const auto executor = co_await asio::this_coro::executor;
  const asio::execution_context& ownContext = asio::query(executor, asio::execution::context);
  asio::steady_timer pause(executor);
  AcceptBackoff backoff;
  std::size_t nextWorker = 0;
  for (;;) {
    // At the limit new clients wait in the listen backlog: none is accepted
    // only to be dropped. The settings a reload puts in place share the
    // count of those they replace.
    if (const std::shared_ptr<RelayCount> relays = seat.current()->relays; relays->atLimit()) {
      co_await waitBelowLimit(acceptor, *relays);
    }
    if (!acceptor.is_open()) co_return;
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    // The settings in place when the client arrived stay with it.
    const std::shared_ptr<TunnelState> state = seat.current();
    if (ec) {
      if (!acceptor.is_open()) co_return;  // closed for a drain
      state->notices.warn(Error{ec.message(), ec.value()},
                          "Failed to build connect from client: %s.", {state->name});
      co_await backoff.pauseAfter(ec, pause);
      continue;
    }
    backoff.succeeded();
    asio::io_context& serving = runtime.workers.context(nextWorker++);
    std::optional<AcceptedSocket> client;
    if (&serving == &ownContext) {
      client.emplace(std::move(socket));
    } else {
      // Another worker gets the socket as a descriptor, so that nothing on
      // this worker refers to another worker's context: accepting straight
      // onto the serving worker's context leaves the pending accept holding
      // a socket of another context, which must then outlive this one when
      // the contexts are torn down.
      std::error_code released;
      const int fd = socket.release(released);
      if (released) continue;
      client.emplace(protocol, fd);
    }
    RelayTicket ticket(state->relays);
    asio::co_spawn(serving, handleConn(std::move(*client), std::move(ticket), state),
                   asio::detached);
  }
}

// Removes the tunnel's socket file, if it has one, however the tunnel task
// ends; a drain's close has removed it already.
class SocketFileRemoval {
 public:
  explicit SocketFileRemoval(std::shared_ptr<SocketFile> file) : file_(std::move(file)) {}
  SocketFileRemoval(const SocketFileRemoval&) = delete;
  SocketFileRemoval& operator=(const SocketFileRemoval&) = delete;
  ~SocketFileRemoval() {
    if (file_) file_->remove();
  }

 private:
  std::shared_ptr<SocketFile> file_;
};

// Tells the service once that the tunnel has settled: its listener is
// open, or the task has given up.
class Settled {
 public:
  explicit Settled(const TunnelRuntime& runtime) : runtime_(runtime) {}
  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;
  ~Settled() { tell(); }
  void tell() {
    if (told_) return;
    told_ = true;
    if (runtime_.tunnelSettled) runtime_.tunnelSettled();
  }

 private:
  const TunnelRuntime& runtime_;
  bool told_ = false;
};

// Tells the service that the tunnel task is over, however it ends.
class TaskEnd {
 public:
  TaskEnd(const TunnelRuntime& runtime, TunnelSeat& seat) : runtime_(runtime), seat_(seat) {}
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  ~TaskEnd() {
    seat_.ended = true;
    if (runtime_.taskEnded) runtime_.taskEnded();
  }

 private:
  const TunnelRuntime& runtime_;
  TunnelSeat& seat_;
};

}  // namespace

Result<tcp::acceptor> openOrAdoptListener(const asio::any_io_executor& executor,
                                          const std::string& address, HandedSockets& handed) {
  const auto target = splitAddressText(address);
  if (!handed.empty() && target) {
    const auto endpoint = listenEndpoint(executor, *target);
    const auto fd = endpoint ? handed.takeTcp(*endpoint, target->host.empty()) : std::nullopt;
    if (fd) {
      tcp::acceptor acceptor(executor);
      std::error_code ec;
      acceptor.assign(endpoint->protocol(), *fd, ec);
      if (!ec) return acceptor;
      platform::closeFd(*fd);
      return listenError(address, ec.message(), ec.value());
    }
  }
  return openListener(executor, address);
}

Result<tcp::acceptor> openListener(const asio::any_io_executor& executor,
                                   const std::string& address) {
  const auto target = splitAddressText(address);
  if (!target) return Error{"listen tcp: " + target.error().text};
  const auto endpoint = listenEndpoint(executor, *target);
  if (!endpoint) return listenError(address, endpoint.error().text);
  const bool everyAddress = target->host.empty();
  tcp::acceptor acceptor(executor);
  Status failed = bindAndListen(acceptor, *endpoint, everyAddress);
  if (failed && everyAddress && failed->sysErrno == EAFNOSUPPORT) {
    // A system without IPv6 still listens on every IPv4 address.
    failed = bindAndListen(acceptor, tcp::endpoint(tcp::v4(), target->port), true);
  }
  if (failed) return listenError(address, failed->text, failed->sysErrno);
  return acceptor;
}

std::optional<ListenFailure> prepareTunnel(TunnelState& state, const TlsSetup& tls) {
  if (MaybeFailure invalid = prepareConnectSides(state, tls)) return ListenFailure(*invalid);
  return prepareListenTls(state, tls);
}

asio::awaitable<void> initTunnel(std::shared_ptr<TunnelSeat> seat,
                                 std::shared_ptr<TunnelRuntime> runtime, TunnelStart start) {
  const TaskEnd taskEnd(*runtime, *seat);
  // Declared after taskEnd, so that the service hears of the settling first.
  Settled settled(*runtime);
  std::shared_ptr<TunnelState> state = seat->current();
  std::optional<ListenFailure> failure;
  if (!start.prepared) failure = prepareTunnel(*state, runtime->tls);
  const auto executor = co_await asio::this_coro::executor;
  Result<OpenedListener, ListenFailure> listener =
      failure ? Result<OpenedListener, ListenFailure>(std::move(*failure))
              : openTunnelListener(executor, *state, *runtime);
  if (!listener) {
    if (const auto* fatal = std::get_if<Failure>(&listener.error())) {
      runtime->fail(*fatal);
    } else {
      countListenFailure(*state, *runtime, std::get<Error>(listener.error()), start.counted);
    }
    co_return;
  }
  state.reset();  // a reload may replace the settings from here on
  const auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener->acceptor));
  // Declared after the acceptor, so that the file goes while it is open.
  const SocketFileRemoval removal(listener->file);
  // Set as soon as clients can connect, so that a reload signalled from
  // then on reaches the tunnel.
  seat->listening = true;
  runtime->openListeners.add(acceptor.get(), acceptor->native_handle(), seat->current()->name,
                             listener->file != nullptr);
  if (!installClose(acceptor, listener->file, *seat, runtime->openListeners, executor)) {
    runtime->openListeners.remove(acceptor.get());
    seat->listening = false;
    co_return;  // a drain came first
  }
  settled.tell();
  co_await acceptLoop(*acceptor, *seat, *runtime);
  seat->listener.uninstall();
  runtime->openListeners.remove(acceptor.get());
}

}  // namespace corvex::tunnel
