// Opening a tunnel: start-time checks, the listener and the accept loop.
#include "tunnel/listener.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <variant>

#include "core/exit_status.hpp"
#include "platform/append_file.hpp"
#include "platform/descriptors.hpp"
#include "transport/stream_io.hpp"
#include "tunnel/accept_loop.hpp"
#include "tunnel/address.hpp"
#include "tunnel/endpoints.hpp"
#include "tunnel/listen_spread.hpp"
#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {

using transport::useTuple;

namespace {

using asio::ip::tcp;

Error listenError(const std::string& address, const std::string& why, int code = 0) {
  return Error{"listen tcp " + address + ": " + why, code};
}

// How a listening socket is bound: a socket of its own, the first of a
// group sharing the address through SO_REUSEPORT, or a later member.
//
// SO_REUSEPORT lets any socket of the same user that sets it before its
// bind join a group. The first socket binds and listens without it, so that
// it fails as it always has when anything holds the address (another run,
// or any program, sharing its port or not); it takes SO_REUSEPORT only once
// it listens, and every other run's first socket, which binds and listens
// without it, fails then. What remains: a program of the same user that
// binds with SO_REUSEPORT after this run's start joins the group.
enum class Binding { Alone, First, Member };

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Status bindAs(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool everyAddress,
              Binding binding) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Both IP versions on one socket when listening on every address.
  if (!ec && everyAddress && endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && binding == Binding::Member) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (!ec && binding == Binding::First) acceptor.set_option(ReusePort(true), ec);
  if (!ec) return std::nullopt;
  std::error_code ignored;
  acceptor.close(ignored);
  return Error{ec.message(), ec.value()};
}

// Binds, falling back to IPv4 alone on a system without IPv6 when listening
// on every address.
Status bindWithFallback(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool everyAddress,
                        Binding binding) {
  Status failed = bindAs(acceptor, endpoint, everyAddress, binding);
  if (failed && everyAddress && failed->sysErrno == EAFNOSUPPORT) {
    failed = bindAs(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()), true, binding);
  }
  return failed;
}

// A group of listening sockets on one address, one per executor, among which
// the system spreads the new clients.
Result<std::vector<tcp::acceptor>> bindGroup(const std::vector<asio::any_io_executor>& executors,
                                             const tcp::endpoint& endpoint, bool everyAddress,
                                             const std::string& address) {
  std::vector<tcp::acceptor> group;
  group.emplace_back(executors.front());
  if (Status failed = bindWithFallback(group.front(), endpoint, everyAddress, Binding::First)) {
    return listenError(address, failed->text, failed->sysErrno);
  }
  // Where the first is bound: the port the system chose, should the address
  // ask for any, and IPv4 after a fallback.
  std::error_code ec;
  const tcp::endpoint bound = group.front().local_endpoint(ec);
  if (ec) return listenError(address, ec.message(), ec.value());
  for (std::size_t i = 1; i < executors.size(); ++i) {
    group.emplace_back(executors[i]);
    if (Status failed = bindAs(group.back(), bound, everyAddress, Binding::Member)) {
      return listenError(address, failed->text, failed->sysErrno);
    }
  }
  return group;
}

// A listen side's sockets as its accept loops take them: every acceptor on
// the worker that accepts on it and serves its clients.
struct OpenedListener {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  // One descriptor of each distinct socket among them, for an upgrade to
  // hand over.
  std::vector<int> sockets;
  std::shared_ptr<SocketFile> file;
};

OpenedListener fromGroup(std::vector<tcp::acceptor> group) {
  OpenedListener opened;
  for (tcp::acceptor& acceptor : group) {
    opened.sockets.push_back(acceptor.native_handle());
    opened.acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(acceptor)));
  }
  return opened;
}

// Puts listening sockets under every worker as socketsPerWorker spreads
// them; a socket watched by several workers is a duplicate on each after the
// first, so that each worker's close leaves the others' open. Takes the
// descriptors, closing them on failure.
Result<OpenedListener> spreadOverWorkers(const std::vector<int>& fds, tcp protocol,
                                         transport::WorkerPool& workers, const std::string& label) {
  OpenedListener opened;
  opened.sockets = fds;
  std::vector<bool> used(fds.size(), false);
  const auto spread = socketsPerWorker(fds.size(), workers.size());
  std::error_code ec;
  for (std::size_t worker = 0; worker < spread.size() && !ec; ++worker) {
    for (const std::size_t socket : spread[worker]) {
      int fd = fds[socket];
      if (used[socket]) {
        auto copy = platform::duplicateDescriptor(fd);
        if (!copy) {
          ec = std::error_code(copy.error().sysErrno, std::system_category());
          break;
        }
        fd = *copy;
      }
      auto acceptor = std::make_shared<tcp::acceptor>(workers.context(worker));
      acceptor->assign(protocol, fd, ec);
      if (ec) {
        if (used[socket]) platform::closeFd(fd);
        break;
      }
      used[socket] = true;
      opened.acceptors.push_back(std::move(acceptor));
    }
  }
  if (!ec) return opened;
  // The acceptors close what they hold; the rest is closed here.
  for (std::size_t socket = 0; socket < fds.size(); ++socket) {
    if (!used[socket]) platform::closeFd(fds[socket]);
  }
  return Error{"listen " + label + ": " + ec.message(), ec.value()};
}

// One listening socket, watched by every worker: as it is when there is one.
Result<OpenedListener> shareSocket(tcp::acceptor acceptor, transport::WorkerPool& workers,
                                   const std::string& label) {
  if (workers.size() == 1) {
    std::vector<tcp::acceptor> alone;
    alone.push_back(std::move(acceptor));
    return fromGroup(std::move(alone));
  }
  std::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  const int fd = acceptor.release(ec);
  if (ec) return Error{"listen " + label + ": " + ec.message(), ec.value()};
  return spreadOverWorkers({fd}, protocol, workers, label);
}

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
  auto opened = shareSocket(std::move(listener->acceptor), runtime.workers, "unix " + path);
  if (!opened) return ListenFailure(opened.error());
  opened->file = std::move(listener->file);
  return std::move(*opened);
}

// A handed-over socket file's listener. Its file stays with whoever bound
// it, unless the process this one replaces passed it on.
Result<OpenedListener, ListenFailure> adoptSocketFile(const platform::InheritedSocket& handed,
                                                      TunnelRuntime& runtime) {
  // The same label as a socket file this run binds itself.
  auto opened = spreadOverWorkers({handed.fd}, tcp::v6(), runtime.workers, "unix " + handed.path);
  if (!opened) return ListenFailure(opened.error());
  opened->file = handed.ownsFile ? socketFileAt(handed.path) : nullptr;
  if (opened->file) runtime.socketFiles.add(opened->file);
  return std::move(*opened);
}

// The listener on an address: the sockets handed over for it, else a
// socket bound here, or with several workers a group of one per worker.
Result<OpenedListener> openAddress(const asio::any_io_executor& executor,
                                   const std::string& address, TunnelRuntime& runtime) {
  const auto target = splitAddressText(address);
  if (!target) return Error{"listen tcp: " + target.error().text};
  const auto endpoint = listenEndpoint(executor, *target);
  if (!endpoint) return listenError(address, endpoint.error().text);
  const bool everyAddress = target->host.empty();
  std::vector<int> handed = runtime.handed.empty()
                                ? std::vector<int>{}
                                : runtime.handed.takeAllTcp(*endpoint, everyAddress);
  if (!handed.empty()) {
    return spreadOverWorkers(handed, endpoint->protocol(), runtime.workers, "tcp " + address);
  }
  transport::WorkerPool& workers = runtime.workers;
  if (workers.size() == 1) {
    auto alone = openListener(executor, address);
    if (!alone) return alone.error();
    std::vector<tcp::acceptor> group;
    group.push_back(std::move(*alone));
    return fromGroup(std::move(group));
  }
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < workers.size(); ++i)
    executors.push_back(workers.context(i).get_executor());
  auto group = bindGroup(executors, *endpoint, everyAddress, address);
  if (!group) return group.error();
  return fromGroup(std::move(*group));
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
      return adoptSocketFile(*handed, runtime);
    return openSocketFile(executor, state, *path, runtime);
  }
  auto listener = openAddress(
      executor, addressText(state.tunnel.Listen.Addr, state.tunnel.Listen.Port), runtime);
  if (!listener) return ListenFailure(listener.error());
  return std::move(*listener);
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

// Lets the service close the listener from its own thread: each socket is
// closed on the worker that accepts on it, which wakes a wait at the relay
// limit there. A socket file goes first, while the open listener still holds
// its inode: once closed, the inode's number may pass to a file another run
// binds at the path. The listener leaves the open ones before any descriptor
// is closed.
bool installClose(const OpenedListener& listener, TunnelSeat& seat, OpenListeners& openListeners) {
  std::vector<std::weak_ptr<tcp::acceptor>> acceptors(listener.acceptors.begin(),
                                                      listener.acceptors.end());
  return seat.listener.install([acceptors = std::move(acceptors), file = listener.file, &seat,
                                &openListeners, owner = static_cast<const void*>(&seat)] {
    // At once, on the service's thread: an upgrade asked for next hands the
    // copy no listener that is closing.
    openListeners.remove(owner);
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      const auto acceptor = acceptors[i].lock();
      if (!acceptor) continue;
      asio::post(acceptor->get_executor(),
                 [weakAcceptor = acceptors[i], file = i == 0 ? file : nullptr] {
                   std::error_code ignored;
                   if (const auto acceptor = weakAcceptor.lock()) {
                     if (file) file->remove();
                     acceptor->close(ignored);
                   }
                 });
    }
    seat.current()->relays->wake();
  });
}

// Counts the accept loops of a tunnel down, waking the tunnel task when the
// last has ended. The loops run on other workers, so they hold nothing of
// the task's worker but its executor: a worker's tasks may be destroyed
// after another worker's context is gone.
class LoopsLeft {
 public:
  LoopsLeft(asio::any_io_executor executor, std::weak_ptr<asio::steady_timer> allEnded,
            std::size_t count)
      : executor_(std::move(executor)), allEnded_(std::move(allEnded)), left_(count) {}

  void oneEnded() {
    if (left_.fetch_sub(1) != 1) return;
    asio::post(executor_, [allEnded = allEnded_] {
      if (const auto timer = allEnded.lock()) timer->cancel();
    });
  }
  bool anyLeft() const { return left_.load() > 0; }

 private:
  asio::any_io_executor executor_;
  std::weak_ptr<asio::steady_timer> allEnded_;
  std::atomic<std::size_t> left_;
};

asio::awaitable<void> acceptUntilClosed(std::shared_ptr<tcp::acceptor> acceptor,
                                        std::shared_ptr<TunnelSeat> seat,
                                        transport::WorkerPool& workers, std::size_t here) {
  co_await acceptLoop(*acceptor, *seat, workers, here);
}

// The index of the worker whose context runs `executor`.
std::size_t workerOf(const asio::any_io_executor& executor, transport::WorkerPool& workers) {
  const asio::execution_context& context = asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (&workers.context(i) == &context) return i;
  }
  return 0;
}

// Runs an accept loop on each socket, on its own worker, until all are
// closed. Each loop holds its acceptor, so that the acceptor goes with the
// tasks of the worker it belongs to.
asio::awaitable<void> acceptOnEveryWorker(std::vector<std::shared_ptr<tcp::acceptor>> acceptors,
                                          const std::shared_ptr<TunnelSeat>& seat,
                                          transport::WorkerPool& workers) {
  const auto executor = co_await asio::this_coro::executor;
  const auto allEnded = std::make_shared<asio::steady_timer>(executor);
  const auto left = std::make_shared<LoopsLeft>(executor, allEnded, acceptors.size());
  for (auto& acceptor : acceptors) {
    const auto loopExecutor = acceptor->get_executor();
    asio::co_spawn(
        loopExecutor,
        acceptUntilClosed(std::move(acceptor), seat, workers, workerOf(loopExecutor, workers)),
        [left](const std::exception_ptr&) { left->oneEnded(); });
  }
  acceptors.clear();
  while (left->anyLeft()) {
    allEnded->expires_at(asio::steady_timer::time_point::max());
    [[maybe_unused]] auto [woken] = co_await allEnded->async_wait(useTuple);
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
  if (Status failed = bindWithFallback(acceptor, *endpoint, everyAddress, Binding::Alone)) {
    return listenError(address, failed->text, failed->sysErrno);
  }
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
  OpenedListener opened = std::move(*listener);
  // Declared after the acceptors, so that the file goes while they are open.
  const SocketFileRemoval removal(opened.file);
  // Set as soon as clients can connect, so that a reload signalled from
  // then on reaches the tunnel.
  seat->listening = true;
  const void* owner = seat.get();
  for (const int socket : opened.sockets) {
    runtime->openListeners.add(owner, socket, seat->current()->name, opened.file != nullptr);
  }
  if (!installClose(opened, *seat, runtime->openListeners)) {
    runtime->openListeners.remove(owner);
    seat->listening = false;
    co_return;  // a drain came first
  }
  settled.tell();
  co_await acceptOnEveryWorker(std::move(opened.acceptors), seat, runtime->workers);
  seat->listener.uninstall();
  runtime->openListeners.remove(owner);
}

}  // namespace corvex::tunnel
