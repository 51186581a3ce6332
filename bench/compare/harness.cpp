// The load side of the comparison: backends and load clients on one epoll loop.
#include "compare/harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "load/pattern.hpp"
#include "load/proc_stats.hpp"
#include "load/traffic.hpp"

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

std::atomic<bool> stopping{false};

constexpr std::size_t kMessage = 64;  // request, answer and ping size
// Reads or writes one event may do before the loop turns to the others.
constexpr int kOpsPerEvent = 4;
// Connections that may be set up at once by the idle phase: well inside a
// listener's backlog.
constexpr int kOpeningAtOnce = 200;
constexpr std::size_t kMaxSamples = 1'000'000;
constexpr auto kSetupLimit = 3s;

// One buffer serves every connection: the loop runs one at a time.
std::vector<char>& scratchBuffer() {
  static std::vector<char> buffer(kChunk);
  return buffer;
}

const Pattern& pattern() {
  static const Pattern instance;
  return instance;
}

std::string message() { return std::string(kMessage, 'm'); }

}  // namespace

void requestStop() { stopping.store(true); }
bool stopRequested() { return stopping.load(); }

/// Bytes that arrived per receiving connection of one bulk phase.
struct Meter {
  std::vector<std::uint64_t> bytes;
  int corrupted = 0;
  std::size_t addSlot() {
    bytes.push_back(0);
    return bytes.size() - 1;
  }
};

/// A connection on the loop. The base sets it up (connect, TLS handshake);
/// step() does its work once it is ready and arms the events it waits for.
class Conn {
 public:
  Conn(LoadHarness& harness, int fd, const TlsContext* tls, bool client)
      : harness_(harness), endpoint_(fd, tls), connected_(!client), client_(client) {}
  virtual ~Conn() = default;

  int fd() const { return endpoint_.fd(); }
  bool client() const { return client_; }
  bool finished() const { return finished_; }
  std::uint32_t armed() const { return armed_; }
  void setArmed(std::uint32_t events) { armed_ = events; }

  void onEvent(std::uint32_t events) {
    if (finished_) return;
    if (!connected_) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      if (connectError(fd()) != 0) return fail();
      connected_ = true;
    }
    if (!endpoint_.ready()) {
      const Io status = endpoint_.handshake();
      if (status == Io::WantRead || status == Io::WantWrite) {
        harness_.arm(*this, eventsFor(status));
        return;
      }
      if (status != Io::Done) return fail();
    }
    step();
  }

  /// Ends the connection without counting anything.
  void close() { finished_ = true; }

 protected:
  virtual void step() = 0;
  /// Counts a failure where the phase keeps its figures, then ends.
  virtual void fail() { finished_ = true; }

  /// The common fate of a read or write that did not move bytes: wait for
  /// what it needs, or end.
  void waitOrFail(Io status) {
    if (status == Io::WantRead || status == Io::WantWrite) {
      harness_.arm(*this, eventsFor(status));
    } else {
      fail();
    }
  }

  LoadHarness& harness_;
  Endpoint endpoint_;

 private:
  bool connected_;
  bool client_;
  bool finished_ = false;
  std::uint32_t armed_ = 0;
};

namespace {

/// Receives the pattern, checks it and counts it in a meter slot.
class PatternReceiver {
 public:
  explicit PatternReceiver(std::shared_ptr<Meter> meter)
      : meter_(std::move(meter)), slot_(meter_ ? meter_->addSlot() : 0) {}

  /// False when the bytes are not the pattern's.
  bool take(std::span<const char> bytes) {
    if (!pattern().matches(position_, bytes)) {
      if (meter_) ++meter_->corrupted;
      return false;
    }
    position_ += bytes.size();
    if (meter_) meter_->bytes[slot_] += bytes.size();
    return true;
  }

 private:
  std::shared_ptr<Meter> meter_;
  std::size_t slot_;
  std::uint64_t position_ = 0;
};

/// Both ends of a bulk stream: the sender writes the pattern until it
/// must wait, the receiver reads and checks it. Each does a bounded amount
/// per event.
class StreamConn : public Conn {
 public:
  StreamConn(LoadHarness& harness, int fd, const TlsContext* tls, bool client, bool sending,
             std::shared_ptr<Meter> meter)
      : Conn(harness, fd, tls, client), sending_(sending), receiver_(std::move(meter)) {}

 protected:
  void step() override {
    for (int op = 0; op < kOpsPerEvent; ++op) {
      const IoResult result =
          sending_ ? endpoint_.write(pattern().at(sent_, kChunk)) : endpoint_.read(scratchBuffer());
      if (result.status != Io::Done) return waitOrFail(result.status);
      if (sending_) {
        sent_ += result.bytes;
      } else if (!receiver_.take({scratchBuffer().data(), result.bytes})) {
        return fail();
      }
    }
    harness_.arm(*this, sending_ ? EPOLLOUT : EPOLLIN);
  }

 private:
  bool sending_;
  std::uint64_t sent_ = 0;
  PatternReceiver receiver_;
};

/// An echo backend connection: sends back what comes, holding what the
/// peer has not taken yet (and reading nothing more until it has).
class EchoConn : public Conn {
 public:
  EchoConn(LoadHarness& harness, int fd, const TlsContext* tls) : Conn(harness, fd, tls, false) {}

 protected:
  void step() override {
    for (int op = 0; op < kOpsPerEvent; ++op) {
      if (!pending_.empty()) {
        const IoResult result = endpoint_.write(pending_);
        if (result.status != Io::Done) return waitOrFail(result.status);
        pending_.erase(0, result.bytes);
        continue;
      }
      const IoResult result = endpoint_.read(scratchBuffer());
      if (result.status != Io::Done) return waitOrFail(result.status);
      pending_.assign(scratchBuffer().data(), result.bytes);
    }
    harness_.arm(*this, pending_.empty() ? EPOLLIN : EPOLLOUT);
  }

 private:
  std::string pending_;
};

/// The figures a phase of small exchanges collects.
struct ExchangeTally {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  int held = 0;                      // idle connections still open
  std::vector<std::int64_t> micros;  // round trips, for the latency phase
};

/// A client that sends a 64-byte message and reads the answer, and then:
/// closes (a new connection), sends the next one (latency), or stays
/// silent (idle). `onDone` starts whatever follows.
class ExchangeConn : public Conn {
 public:
  enum class After { Close, Repeat, Hold };
  ExchangeConn(LoadHarness& harness, int fd, After after, std::size_t size, ExchangeTally& tally,
               std::function<void()> onDone)
      : Conn(harness, fd, harness.clientTls(), true),
        after_(after),
        request_(message().substr(0, size)),
        tally_(tally),
        onDone_(std::move(onDone)) {}

 protected:
  void step() override {
    if (held_) {
      // A held connection reads only to learn that it was ended.
      const IoResult result = endpoint_.read(scratchBuffer());
      if (result.status != Io::WantRead) return fail();
      return;
    }
    if (sent_ < request_.size()) {
      if (sent_ == 0) startedAt_ = Clock::now();
      const IoResult result = endpoint_.write(std::string_view(request_).substr(sent_));
      if (result.status != Io::Done) return waitOrFail(result.status);
      sent_ += result.bytes;
      if (sent_ < request_.size()) return void(harness_.arm(*this, EPOLLOUT));
    }
    const IoResult result = endpoint_.read(scratchBuffer());
    if (result.status != Io::Done) return waitOrFail(result.status);
    if (std::string_view(scratchBuffer().data(), result.bytes) !=
        std::string_view(request_).substr(received_, result.bytes)) {
      return fail();
    }
    received_ += result.bytes;
    if (received_ < request_.size()) return void(harness_.arm(*this, EPOLLIN));
    answered();
  }

  void fail() override {
    if (finished()) return;
    close();
    if (held_) {
      --tally_.held;  // the proxy dropped an idle connection
      return;
    }
    ++tally_.failed;
    if (onDone_) onDone_();
  }

 private:
  void answered() {
    ++tally_.completed;
    if (after_ == After::Repeat && tally_.micros.size() < kMaxSamples) {
      tally_.micros.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt_).count());
    }
    switch (after_) {
      case After::Close:
        close();
        break;
      case After::Hold:
        held_ = true;
        ++tally_.held;
        harness_.arm(*this, EPOLLIN);
        break;
      case After::Repeat:
        sent_ = received_ = 0;
        harness_.arm(*this, EPOLLOUT);
        return;
    }
    if (onDone_) onDone_();
  }

  After after_;
  std::string request_;
  ExchangeTally& tally_;
  std::function<void()> onDone_;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  bool held_ = false;
  Clock::time_point startedAt_;
};

/// A backend connection, counted while it lives so that a phase can wait
/// for the backends to see its clients go.
template <class Base>
class BackendConn : public Base {
 public:
  template <class... Args>
  explicit BackendConn(LoadHarness& harness, Args&&... args)
      : Base(harness, std::forward<Args>(args)...) {
    harness.backendOpened(1);
  }
  ~BackendConn() override { this->harness_.backendOpened(-1); }
};

constexpr std::uint64_t kListenerTags = kBackendRoles;  // tags 0..2; connections are pointers

double secondsSince(Clock::time_point start) { return secondsBetween(start, Clock::now()); }

double ownCpu() {
  auto seconds = readCpuSeconds(::getpid());
  return seconds ? *seconds : 0.0;
}

}  // namespace

Result<std::unique_ptr<LoadHarness>> LoadHarness::start(const TlsContext* backendTls) {
  std::unique_ptr<LoadHarness> harness(new LoadHarness(backendTls));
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

LoadHarness::LoadHarness(const TlsContext* backendTls) : backendTls_(backendTls) {}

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

void LoadHarness::add(std::unique_ptr<Conn> conn, std::uint32_t events) {
  Conn* raw = conn.get();
  if (!epoll_.add(raw->fd(), events, reinterpret_cast<std::uint64_t>(raw))) return;
  raw->setArmed(events);
  conns_.emplace(raw, std::move(conn));
}

bool LoadHarness::arm(Conn& conn, std::uint32_t events) {
  if (conn.armed() == events) return true;
  conn.setArmed(events);
  return epoll_.modify(conn.fd(), events, reinterpret_cast<std::uint64_t>(&conn));
}

void LoadHarness::acceptAll(BackendRole role) {
  const int listenFd = listeners_[static_cast<int>(role)].fd;
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
    std::unique_ptr<Conn> conn;
    switch (role) {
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
    // A TLS backend waits for the client's hello; a plain one may start.
    const bool sends = role == BackendRole::Source && backendTls_ == nullptr;
    add(std::move(conn), sends ? EPOLLOUT : EPOLLIN);
  }
}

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

void LoadHarness::reapFinished() {
  std::erase_if(conns_, [](const auto& entry) { return entry.second->finished(); });
}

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
    return meter->bytes.size() >= static_cast<std::size_t>(connections) &&
           std::ranges::all_of(meter->bytes, [](std::uint64_t n) { return n > 0; });
  };
  runUntil(Clock::now() + kSetupLimit, allMoving);
  const std::vector<std::uint64_t> before = meter->bytes;
  const double cpuBefore = proxyCpu();
  const double loadCpuBefore = ownCpu();
  const auto start = Clock::now();
  runFor(duration);
  const double seconds = secondsSince(start);
  const double cpu = proxyCpu() - cpuBefore;
  const double loadCpu = ownCpu() - loadCpuBefore;

  std::vector<std::uint64_t> moved(static_cast<std::size_t>(connections), 0);
  for (std::size_t i = 0; i < meter->bytes.size() && i < moved.size(); ++i) {
    moved[i] = meter->bytes[i] - (i < before.size() ? before[i] : 0);
  }
  BulkFigures figures;
  figures.corrupted = meter->corrupted;
  figures.loadCpuShare = seconds > 0 ? loadCpu / seconds : 0;
  endPhase();
  std::uint64_t total = 0;
  for (std::uint64_t n : moved) total += n;
  if (total == 0 || seconds <= 0) return figures;
  figures.mbPerSecond = static_cast<double>(total) / 1e6 / seconds;
  figures.cpuSecondsPerGB = cpu / (static_cast<double>(total) / 1e9);
  const double mean = static_cast<double>(total) / static_cast<double>(moved.size());
  figures.spread = static_cast<double>(*std::ranges::min_element(moved)) / mean;
  return figures;
}

ConnectFigures LoadHarness::newConnections(int port, int slots,
                                           std::chrono::milliseconds duration) {
  ExchangeTally tally;
  const auto start = Clock::now();
  const auto deadline = start + duration;
  std::function<void()> next = [&] {
    if (Clock::now() >= deadline || stopRequested()) return;
    auto fd = startConnect(port);
    if (!fd) {
      ++tally.failed;
      return;  // the slot stays empty: a proxy that refuses gets no retry storm
    }
    add(std::make_unique<ExchangeConn>(*this, *fd, ExchangeConn::After::Close, kMessage, tally,
                                       next),
        EPOLLOUT);
  };
  const double cpuBefore = proxyCpu();
  for (int slot = 0; slot < slots; ++slot) next();
  runUntil(deadline, [] { return false; });
  const double seconds = secondsSince(start);
  const double cpu = proxyCpu() - cpuBefore;
  endPhase();
  ConnectFigures figures;
  figures.completed = tally.completed;
  figures.failed = tally.failed;
  figures.perSecond = static_cast<double>(tally.completed) / seconds;
  if (tally.completed > 0) {
    figures.cpuMicrosPerConnection = 1e6 * cpu / static_cast<double>(tally.completed);
  }
  return figures;
}

LatencyFigures LoadHarness::latency(int port, int connections, std::chrono::milliseconds duration) {
  ExchangeTally tally;
  for (int i = 0; i < connections; ++i) {
    auto fd = startConnect(port);
    if (!fd) continue;
    add(std::make_unique<ExchangeConn>(*this, *fd, ExchangeConn::After::Repeat, kMessage, tally,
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

IdleFigures LoadHarness::idle(int port, int count, std::chrono::milliseconds limit) {
  auto baseline = readProcessFigures(proxyPid_);
  ExchangeTally tally;
  int started = 0;
  int opening = 0;
  std::function<void()> next = [&] {
    --opening;
    while (opening < kOpeningAtOnce && started < count && !stopRequested()) {
      ++started;
      ++opening;
      auto fd = startConnect(port);
      if (!fd) {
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
  auto held = readProcessFigures(proxyPid_);
  IdleFigures figures;
  figures.held = tally.held;
  figures.failed = count - figures.held;
  endPhase();
  if (baseline && held && figures.held > 0) {
    figures.kibPerConnection =
        static_cast<double>(held->rssKiB - baseline->rssKiB) / static_cast<double>(figures.held);
  }
  return figures;
}

}  // namespace corvex::bench
