// The load side of the comparison: backends and load clients on one epoll loop.
#include "compare/harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "compare/connections.hpp"
#include "compare/thread_cpu.hpp"
#include "load/proc_stats.hpp"
#include "load/traffic.hpp"

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

// Runs non-blocking connections on a single epoll loop to load a proxy and turns what they count
// into figures. A phase opens client connections, drives them with `runUntil`, samples the proxy's
// CPU or memory around the window, and finishes through `endPhase`. Listeners and connections
// share one epoll set, told apart by the 64-bit tag; the map owns the connections and
// `reapFinished` frees them between batches. The atomic flag here is the stop signal, which the
// loop checks before each wait.
std::atomic<bool> stopping{false};

// Connections that may be set up at once by the idle phase: well inside a
// listener's backlog.
constexpr int kOpeningAtOnce = 200;
// Bounds the wait for all bulk streams to move; a stream that never starts delays the window by
// this much at most.
constexpr auto kSetupLimit = 3s;
// A pointer to a heap object never has a value as small as 0, 1 or 2, so one comparison separates
// the two kinds of tag.
constexpr std::uint64_t kListenerTags = kBackendRoles;  // tags 0..2; connections are pointers

double secondsSince(Clock::time_point start) { return secondsBetween(start, Clock::now()); }

// A failed reading counts as 0 seconds, so a difference of two readings is meaningful only when
// both succeed.
double ownCpu() {
  auto seconds = readCpuSeconds(::getpid());
  return seconds ? *seconds : 0.0;
}

}  // namespace

void requestStop() { stopping.store(true); }
bool stopRequested() { return stopping.load(); }

// Each listener is stored before it is registered, so on an epoll failure the destructor of the
// half-built harness closes it along with the earlier ones.
Result<std::unique_ptr<LoadHarness>> LoadHarness::start(const TlsContext* backendTls,
                                                        bool proxyLines) {
  std::unique_ptr<LoadHarness> harness(new LoadHarness(backendTls, proxyLines));
  if (!harness->epoll_.valid()) return Error{"epoll_create1 failed", errno};
  for (int role = 0; role < kBackendRoles; ++role) {
    auto listener = listenLoopback();
    if (!listener) return listener.error();
    harness->listeners_[role] = {listener->fd, listener->port};
    if (!harness->epoll_.add(listener->fd, EPOLLIN, static_cast<std::uint64_t>(role))) {
      return Error{"epoll_ctl failed", errno};
    }
  }
  return harness;
}

LoadHarness::LoadHarness(const TlsContext* backendTls, bool proxyLines)
    : backendTls_(backendTls), proxyLines_(proxyLines) {}

// Connections go first because they were built with a reference to this harness, whose members
// must still be alive while they are destroyed. Slots that never got a listener hold -1 and are
// skipped.
LoadHarness::~LoadHarness() {
  conns_.clear();
  for (const Listener& listener : listeners_) {
    if (listener.fd >= 0) ::close(listener.fd);
  }
}

void LoadHarness::target(pid_t proxyPid, const TlsContext* clientTls) {
  proxyPid_ = proxyPid;
  clientTls_ = clientTls;
}

// The address serves as both epoll tag and map key. If registration fails, `conn` is still owned
// here and is destroyed on return, so the caller is not told and must not keep a pointer to it.
void LoadHarness::add(std::unique_ptr<Conn> conn, std::uint32_t events) {
  Conn* raw = conn.get();
  if (!epoll_.add(raw->fd(), events, reinterpret_cast<std::uint64_t>(raw))) return;
  raw->setArmed(events);
  conns_.emplace(raw, std::move(conn));
}

// Skips the system call when the event set is unchanged. False means epoll refused the change.
bool LoadHarness::arm(Conn& conn, std::uint32_t events) {
  if (conn.armed() == events) return true;
  conn.setArmed(events);
  return epoll_.modify(conn.fd(), events, reinterpret_cast<std::uint64_t>(&conn));
}

// Drains the accept queue until `accept4` fails. The role comes from the listener's tag and
// decides what the new connection does.
void LoadHarness::acceptAll(BackendRole role) {
  const int listenFd = listeners_[static_cast<int>(role)].fd;
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
    std::unique_ptr<Conn> conn;
    switch (role) {
      // Takes the meter current at accept time, so a bulk upload has to set `sinkMeter_` before
      // its first connect.
      case BackendRole::Sink:
        conn = std::make_unique<BackendConn<StreamConn>>(*this, fd, backendTls_, false, false,
                                                         sinkMeter_);
        break;
      case BackendRole::Source:
        conn =
            std::make_unique<BackendConn<StreamConn>>(*this, fd, backendTls_, false, true, nullptr);
        break;
      case BackendRole::Echo:
        conn = std::make_unique<BackendConn<EchoConn>>(*this, fd, backendTls_);
        break;
    }
    // A TLS backend waits for the client's hello, and any backend for the
    // proxy's PROXY line; a plain one without may start.
    const bool sends = role == BackendRole::Source && backendTls_ == nullptr && !proxyLines_;
    add(std::move(conn), sends ? EPOLLOUT : EPOLLIN);
  }
}

// `done` is tested before each wait, so a condition that already holds returns without handling
// events. A stop request ends this and all later calls at once.
void LoadHarness::runUntil(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!stopRequested() && !done() && Clock::now() < deadline) {
    for (const epoll_event& event : epoll_.wait(millisUntil(deadline, 50))) {
      if (event.data.u64 < kListenerTags) {
        acceptAll(static_cast<BackendRole>(event.data.u64));
        continue;
      }
      // A connection finished earlier in this batch is still in the map.
      reinterpret_cast<Conn*>(event.data.u64)->onEvent(event.events);
    }
    reapFinished();
  }
}

// Destroys connection objects, so it must not run while a batch is being dispatched: a later event
// there could still carry the address of a freed one.
void LoadHarness::reapFinished() {
  std::erase_if(conns_, [](const auto& entry) { return entry.second->finished(); });
}

// Phases call this before returning because their clients use tallies and callbacks that are
// locals of the phase. Waiting for the backend count to reach 0 keeps leftovers of one phase out
// of the next.
void LoadHarness::endPhase() {
  for (auto& entry : conns_) {
    if (entry.second->client()) entry.second->close();
  }
  reapFinished();
  sinkMeter_.reset();
  runUntil(Clock::now() + 2s, [this] { return backends_ == 0; });
}

double LoadHarness::proxyCpu() const {
  auto seconds = readCpuSeconds(proxyPid_);
  return seconds ? *seconds : 0.0;
}

// Counts bytes at the receiver: the Sink backends for an upload, the clients for a download. The
// meter's counters only grow, so the result is the difference between two snapshots around the
// window.
BulkFigures LoadHarness::bulk(int port, BackendRole role, int connections,
                              std::chrono::milliseconds duration) {
  auto meter = std::make_shared<Meter>();
  const bool upload = role == BackendRole::Sink;
  if (upload) sinkMeter_ = meter;
  for (int i = 0; i < connections; ++i) {
    auto fd = startConnect(port);
    if (!fd) continue;  // shows as a connection that moved nothing
    add(std::make_unique<StreamConn>(*this, *fd, clientTls_, true, upload,
                                     upload ? nullptr : meter),
        EPOLLOUT);
  }
  // The window opens once every stream moves, or after the set-up limit.
  const auto allMoving = [&] {
    // The size test is needed because `all_of` is true for an empty list; without it the window
    // would open before any stream had registered.
    return meter->bytes.size() >= static_cast<std::size_t>(connections) &&
           std::ranges::all_of(meter->bytes, [](std::uint64_t n) { return n > 0; });
  };
  runUntil(Clock::now() + kSetupLimit, allMoving);
  const std::vector<std::uint64_t> before = meter->bytes;
  const double cpuBefore = proxyCpu();
  const double loadCpuBefore = ownCpu();
  const ThreadTimes threadsBefore = readThreadTimes(proxyPid_);
  const auto start = Clock::now();
  runFor(duration);
  const double seconds = secondsSince(start);
  const double cpu = proxyCpu() - cpuBefore;
  const double loadCpu = ownCpu() - loadCpuBefore;
  const ThreadBalance threads = balanceOfTwo(threadsBefore, readThreadTimes(proxyPid_));

  // Sized by the connections asked for, so one that never opened stays at 0 and pulls `spread`
  // down to 0. A stream that registered after the first snapshot has no earlier value and counts
  // from 0.
  std::vector<std::uint64_t> moved(static_cast<std::size_t>(connections), 0);
  for (std::size_t i = 0; i < meter->bytes.size() && i < moved.size(); ++i) {
    moved[i] = meter->bytes[i] - (i < before.size() ? before[i] : 0);
  }
  BulkFigures figures;
  figures.corrupted = meter->corrupted;
  figures.loadCpuShare = seconds > 0 ? loadCpu / seconds : 0;
  figures.threadSpread = threads.spread;
  endPhase();
  std::uint64_t total = 0;
  for (std::uint64_t n : moved) total += n;
  if (total == 0 || seconds <= 0) return figures;
  // With 300 MB and 500 MB moved in 2 s using 0.4 s of proxy CPU: 400 MB/s, 0.5 CPU seconds per
  // GB, and a spread of 300 / 400 = 0.75.
  figures.mbPerSecond = static_cast<double>(total) / 1e6 / seconds;
  figures.cpuSecondsPerGB = cpu / (static_cast<double>(total) / 1e9);
  const double mean = static_cast<double>(total) / static_cast<double>(moved.size());
  figures.spread = static_cast<double>(*std::ranges::min_element(moved)) / mean;
  return figures;
}

// Keeps up to `slots` exchanges running by handing each connection `next`, which opens its
// successor. `next` and the tally are locals captured by reference, so the clients must be gone
// before this returns.
ConnectFigures LoadHarness::newConnections(int port, int slots,
                                           std::chrono::milliseconds duration) {
  ExchangeTally tally;
  const auto start = Clock::now();
  const auto deadline = start + duration;
  std::function<void()> next = [&] {
    // Past the deadline or after a stop, no slot is refilled.
    if (Clock::now() >= deadline || stopRequested()) return;
    auto fd = startConnect(port);
    if (!fd) {
      ++tally.failed;
      return;  // the slot stays empty: a proxy that refuses gets no retry storm
    }
    add(std::make_unique<ExchangeConn>(*this, *fd, ExchangeConn::After::Close, kMessageSize, tally,
                                       next),
        EPOLLOUT);
  };
  const double cpuBefore = proxyCpu();
  const ThreadTimes threadsBefore = readThreadTimes(proxyPid_);
  for (int slot = 0; slot < slots; ++slot) next();
  runUntil(deadline, [] { return false; });
  // Uses the time really spent, since a stop can end the window early. Time and CPU are read
  // before `endPhase` so that its clean-up is not charged to the connections.
  const double seconds = secondsSince(start);
  const double cpu = proxyCpu() - cpuBefore;
  const ThreadBalance threads = balanceOfTwo(threadsBefore, readThreadTimes(proxyPid_));
  endPhase();
  ConnectFigures figures;
  figures.busiestThreadShare = threads.busiestShare;
  figures.completed = tally.completed;
  figures.failed = tally.failed;
  figures.perSecond = static_cast<double>(tally.completed) / seconds;
  if (tally.completed > 0) {
    figures.cpuMicrosPerConnection = 1e6 * cpu / static_cast<double>(tally.completed);
  }
  return figures;
}

// Connections that fail to start are skipped, so fewer than `connections` may supply samples.
// There is no warm-up: round trips from the start of the window count.
LatencyFigures LoadHarness::latency(int port, int connections, std::chrono::milliseconds duration) {
  ExchangeTally tally;
  for (int i = 0; i < connections; ++i) {
    auto fd = startConnect(port);
    if (!fd) continue;
    add(std::make_unique<ExchangeConn>(*this, *fd, ExchangeConn::After::Repeat, kMessageSize, tally,
                                       nullptr),
        EPOLLOUT);
  }
  runFor(duration);
  endPhase();
  LatencyFigures figures;
  figures.samples = tally.micros.size();
  figures.p50Micros = static_cast<double>(percentile(tally.micros, 0.50));
  figures.p99Micros = static_cast<double>(percentile(tally.micros, 0.99));
  return figures;
}

// Compares the proxy's resident memory before the first connection with that while all are held.
// `opening` counts set-ups in progress and `started` those begun so far, including failed ones.
IdleFigures LoadHarness::idle(int port, int count, std::chrono::milliseconds limit) {
  auto baseline = readProcessFigures(proxyPid_);
  ExchangeTally tally;
  int started = 0;
  int opening = 0;
  std::function<void()> next = [&] {
    // Each call gives back one set-up place, then refills up to the cap. With `count` 500 the
    // first call starts 200, and each later call normally starts one more until 500 have begun.
    --opening;
    while (opening < kOpeningAtOnce && started < count && !stopRequested()) {
      ++started;
      ++opening;
      auto fd = startConnect(port);
      if (!fd) {
        // A connect that fails at once will not call `next`, so its place is returned here;
        // otherwise `opening` could never fall to 0.
        ++tally.failed;
        --opening;
        continue;
      }
      add(std::make_unique<ExchangeConn>(*this, *fd, ExchangeConn::After::Hold, 1, tally, next),
          EPOLLOUT);
    }
  };
  ++opening;  // the first call starts the first batch
  next();
  runUntil(Clock::now() + limit, [&] { return opening == 0 && started == count; });
  runFor(300ms);  // the proxy's last relays settle
  // Must be read before `endPhase`, while the connections are still open.
  auto held = readProcessFigures(proxyPid_);
  IdleFigures figures;
  figures.held = tally.held;
  // Derived from `count`, so connections not begun or not finished by the limit also count as
  // failed.
  figures.failed = count - figures.held;
  endPhase();
  // Growth from 12000 to 52000 KiB with 1000 held gives 40 KiB each. Without both readings or any
  // held connection the figure stays 0.
  if (baseline && held && figures.held > 0) {
    figures.kibPerConnection =
        static_cast<double>(held->rssKiB - baseline->rssKiB) / static_cast<double>(figures.held);
  }
  return figures;
}

}  // namespace corvex::bench
