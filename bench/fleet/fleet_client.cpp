// The fleet load client: TLS connections through a balancer on one epoll
// loop, every byte echoed and checked, sessions offered again when asked.
#include "fleet/fleet_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "load/pattern.hpp"
#include "load/sockets.hpp"

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

// A connection that moves nothing for this long counts as timed out.
constexpr auto kStallBound = 10s;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

/// A place for one connection at a time, and the session its last one left.
struct Slot {
  Session session;
};

// A session ticket arrives after the handshake; the context hands it here.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  // The Connection constructor stored the slot here. Several tickets may come on one connection;
  // each reset frees the one before, so the slot keeps the newest.
  auto* slot = static_cast<Slot*>(SSL_get_app_data(ssl));
  if (slot == nullptr) return 0;
  slot->session.reset(session);
  return 1;  // ours now
}

// Builds the one context that all connections of a run share. The server's chain must lead to the
// CA in caPath; the host name is checked per connection, through SSL_set1_host.
Result<std::unique_ptr<SSL_CTX, SslCtxFree>> clientContext(const FleetOptions& options) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error{"SSL_CTX_new failed"};
  if (SSL_CTX_load_verify_locations(ctx.get(), options.caPath.c_str(), nullptr) != 1) {
    return Error{"cannot load the CA file " + options.caPath};
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Lets SSL_write_ex succeed once a part of the bytes is written, so that exchange can move sent_
  // and the stall clock forward on a long write.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Sessions are kept per slot by the callback, never in the context.
  SSL_CTX_set_session_cache_mode(
      ctx.get(), options.resume ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE
                                : SSL_SESS_CACHE_OFF);
  if (options.resume) SSL_CTX_sess_set_new_cb(ctx.get(), keepSession);
  return ctx;
}

// Starts a connect without waiting for it: EINPROGRESS counts as success, and Connection::step
// reads the outcome later. The caller owns the descriptor returned.
Result<int> connectTo(const FleetOptions& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  // Takes dotted IPv4 only; nothing is resolved, so a host name such as localhost is refused.
  if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    return Error{"not an IPv4 address: " + options.address};
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{"socket failed", errno};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error{"connect failed", err};
  }
  return fd;
}

/// The ending an OpenSSL failure stands for, with the socket's errno.
Ending failureOf(int sslError, bool handshaken) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return Ending::ClosedEarly;
  if (sslError == SSL_ERROR_SYSCALL) {
    if (errno == ECONNRESET || errno == EPIPE) return Ending::Reset;
    if (errno == ECONNREFUSED) return Ending::Refused;
    return Ending::ClosedEarly;  // an end of stream in the middle of a record
  }
  return handshaken ? Ending::ClosedEarly : Ending::HandshakeFailed;
}

// One connection's state machine: connect, handshake, the exchanges with their pauses, then the
// close. LoadLoop calls step when epoll reports the socket or a pause is over; step goes as far as
// it can without blocking and returns the events to wait for. Zero means that the connection is
// done or paused. The object owns the descriptor and the SSL, while options, pattern and slot must
// outlive it.
class Connection {
 public:
  Connection(const FleetOptions& options, const Pattern& pattern, Slot& slot, int fd, SSL* ssl)
      : options_(options), pattern_(pattern), fd_(fd), ssl_(ssl) {
    // SSL_set_fd does not hand over the descriptor, so the destructor has to close it.
    SSL_set_fd(ssl, fd);
    SSL_set_app_data(ssl, &slot);
    // This call sends the name to the server as SNI; the next one makes verification fail unless
    // the certificate bears it.
    SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
    SSL_set1_host(ssl, options.serverName.c_str());
    if (options.resume && slot.session) {
      // OpenSSL takes a reference of its own, so a new ticket may replace the slot's session while
      // this connection still uses the old one.
      SSL_set_session(ssl, slot.session.get());
      offered_ = true;
    }
    SSL_set_connect_state(ssl);
    lastProgress_ = Clock::now();
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  bool done() const { return ending_.has_value(); }
  Ending ending() const { return *ending_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t echoed() const { return echoed_; }
  bool offered() const { return offered_; }
  bool resumed() const { return resumed_; }
  Clock::time_point wakeAt() const { return pausedUntil_; }
  bool paused() const { return paused_; }
  bool stalled(Clock::time_point now) const { return now - lastProgress_ > kStallBound; }
  void timeOut() { ending_ = Ending::TimedOut; }

  /// Does what the socket allows now; the events to wait for next.
  std::uint32_t step(Clock::time_point now) {
    if (paused_) {
      if (now < pausedUntil_) return 0;
      paused_ = false;
    }
    if (!connected_) {
      // The first event after a non-blocking connect says only that the attempt is over, so its
      // error is fetched before TLS touches the socket.
      if (const int err = connectError(fd_); err != 0) {
        ending_ = err == ECONNREFUSED ? Ending::Refused
                  : err == ECONNRESET ? Ending::Reset
                                      : Ending::ClosedEarly;
        return 0;
      }
      connected_ = true;
    }
    if (!handshaken_) {
      // SSL_get_error also looks at the thread's error queue, where a leftover from another
      // connection would pass for a failure of this one. The TLS reads and writes below clear it
      // for the same reason.
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_.get());
      if (result != 1) return waitOrEnd(result);
      handshaken_ = true;
      // The server may decline an offered session and do a full handshake; this then stays false.
      resumed_ = SSL_session_reused(ssl_.get()) == 1;
      progressed();
    }
    if (closing_) return awaitClose();
    return exchange(now);
  }

 private:
  // After close_notify, the peer's end (its close_notify, then FIN) is read
  // before the socket closes, so that the relay sees an orderly end.
  std::uint32_t awaitClose() {
    char buffer[4096];
    for (;;) {
      std::size_t got = 0;
      ERR_clear_error();
      const int result = SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got);
      if (result == 1) continue;
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_READ) return EPOLLIN;
      if (error == SSL_ERROR_WANT_WRITE) return EPOLLOUT;
      ERR_clear_error();
      ending_ = Ending::Completed;  // every byte was echoed already
      return 0;
    }
  }

  std::uint32_t exchange(Clock::time_point now) {
    const std::uint64_t size = static_cast<std::uint64_t>(options_.size);
    // Offsets count from the start of the connection: with size 5000 and one exchange done, this
    // one ends at byte 10000. A call after a wait finds its place from sent_ and echoed_ alone.
    const std::uint64_t exchangeEnd = (done_ + 1) * size;
    while (sent_ < exchangeEnd) {
      const std::size_t length = static_cast<std::size_t>(exchangeEnd - sent_);
      // sent_ moves only on success, so a retry after a wait asks for the same offset and length,
      // as OpenSSL requires of a repeated write.
      const std::span<const char> bytes = pattern_.at(sent_, length);
      std::size_t written = 0;
      ERR_clear_error();
      const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
      if (result != 1) return waitOrEnd(result);
      sent_ += written;
      progressed();
    }
    char buffer[16 * 1024];
    while (echoed_ < exchangeEnd) {
      // Stops at the end of the exchange: with 5000 bytes owed it asks for 5000, with 40000 for
      // 16384, the size of the buffer.
      const std::size_t room = std::min<std::uint64_t>(sizeof buffer, exchangeEnd - echoed_);
      std::size_t got = 0;
      ERR_clear_error();
      const int result = SSL_read_ex(ssl_.get(), buffer, room, &got);
      if (result != 1) return waitOrEnd(result);
      // A chunk with a wrong byte is not added to echoed_, so the tally counts it among the lost.
      if (!pattern_.matches(echoed_, {buffer, got})) {
        ending_ = Ending::Corrupted;
        return 0;
      }
      echoed_ += got;
      progressed();
    }
    if (++done_ == static_cast<std::uint64_t>(options_.exchanges)) {
      SSL_shutdown(ssl_.get());
      closing_ = true;
      // Gives the peer a full stall bound to close its side; awaitClose does not renew it.
      progressed();
      return awaitClose();
    }
    if (options_.pauseMs > 0) {
      // The socket is not armed during a pause, so it is LoadLoop::sweep that resumes the
      // connection.
      paused_ = true;
      pausedUntil_ = now + std::chrono::milliseconds(options_.pauseMs);
      return 0;
    }
    return exchange(now);
  }

  // Sorts a failed TLS call into waiting or ending. The event wanted need not match the call: a
  // TLS read may have to wait until the socket is writable.
  std::uint32_t waitOrEnd(int result) {
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ) return EPOLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return EPOLLOUT;
    ending_ = failureOf(error, handshaken_);
    ERR_clear_error();
    return 0;
  }

  void progressed() { lastProgress_ = Clock::now(); }

  const FleetOptions& options_;
  const Pattern& pattern_;
  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool connected_ = false;
  bool handshaken_ = false;
  bool offered_ = false;
  bool resumed_ = false;
  bool paused_ = false;
  bool closing_ = false;
  Clock::time_point pausedUntil_;
  Clock::time_point lastProgress_;
  std::uint64_t done_ = 0;  // exchanges finished
  std::uint64_t sent_ = 0;
  // Never above sent_, as an exchange is read only after all of it was written; the tally relies
  // on this when it subtracts.
  std::uint64_t echoed_ = 0;
  std::optional<Ending> ending_;
};

// Runs the connections of all slots on one thread. Each pass fills empty slots, waits for events,
// advances the connections reported and then sweeps all of them for pauses that are over and for
// stalls. A slot's index is also its connection's index and the epoll tag, which ties the three
// together.
class LoadLoop {
 public:
  LoadLoop(const FleetOptions& options, SSL_CTX* ctx, const std::atomic<bool>& stop)
      : options_(options),
        ctx_(ctx),
        stop_(stop),
        slots_(options.concurrency),
        connections_(options.concurrency) {}

  Result<FleetTally> run() {
    if (!epoll_.valid()) return Error{"epoll_create failed"};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options_.seconds));
    for (;;) {
      const Clock::time_point now = Clock::now();
      const bool starting = !stop_.load() && now < end &&
                            (options_.connections == 0 ||
                             tally_.started < static_cast<std::uint64_t>(options_.connections));
      int live = 0;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (!connections_[i] && starting) open(i);
        if (connections_[i]) ++live;
      }
      // After the time is up or a stop was asked, the loop goes on until the connections under way
      // have ended.
      if (live == 0 && !starting) break;
      for (const epoll_event& event : epoll_.wait(waitMillis(now, end))) {
        advance(static_cast<std::size_t>(event.data.u64), Clock::now());
      }
      sweep(Clock::now());
    }
    tally_.seconds = secondsBetween(start, Clock::now());
    return tally_;
  }

 private:
  void open(std::size_t index) {
    // Counted before the connect, so an attempt that fails at once is in started as well as under
    // its ending.
    ++tally_.started;
    auto fd = connectTo(options_);
    if (!fd) {
      tally_.ended(fd.error().sysErrno == ECONNREFUSED ? Ending::Refused : Ending::ClosedEarly, 0,
                   0);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) {
      ::close(*fd);
      tally_.ended(Ending::HandshakeFailed, 0, 0);
      return;
    }
    connections_[index] = std::make_unique<Connection>(options_, pattern_, slots_[index], *fd, ssl);
    epoll_.add(*fd, EPOLLOUT, index);
  }

  void advance(std::size_t index, Clock::time_point now) {
    Connection* connection = connections_[index].get();
    if (connection == nullptr) return;
    const std::uint32_t events = connection->step(now);
    if (connection->done()) {
      finish(index);
    } else if (events != 0) {
      // EPOLLONESHOT disarms the descriptor after one event, so a paused connection, which is not
      // rearmed here, cannot spin the loop.
      epoll_.modify(connection->fd(), events | EPOLLONESHOT, index);
    }
  }

  // Wakes paused connections and ends stalled ones.
  void sweep(Clock::time_point now) {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection* connection = connections_[i].get();
      if (connection == nullptr) continue;
      // A pause may be longer than the stall bound, so a paused connection is not tested for
      // stalling.
      if (connection->paused() && connection->wakeAt() <= now) {
        advance(i, now);
      } else if (!connection->paused() && connection->stalled(now)) {
        connection->timeOut();
        finish(i);
      }
    }
  }

  void finish(std::size_t index) {
    const Connection& connection = *connections_[index];
    tally_.ended(connection.ending(), connection.sent(), connection.echoed());
    if (connection.offered()) {
      ++tally_.resumeAttempted;
      if (connection.resumed()) ++tally_.resumed;
    }
    connections_[index].reset();  // closing the descriptor takes it off the epoll set
  }

  int waitMillis(Clock::time_point now, Clock::time_point end) const {
    // At most 100 ms, so that stalls and the stop flag are looked at even when no event comes. A
    // pause that ends in 30 ms brings the wait down to about 30.
    Clock::time_point wake = now + 100ms;
    for (const auto& connection : connections_) {
      if (connection && connection->paused() && connection->wakeAt() < wake) {
        wake = connection->wakeAt();
      }
    }
    // An end already passed is left out; it would make each wait zero and spin the loop while the
    // last connections finish.
    if (end > now && end < wake) wake = end;
    return millisUntil(wake, 100);
  }

  const FleetOptions& options_;
  SSL_CTX* ctx_;
  const std::atomic<bool>& stop_;
  Pattern pattern_;
  Epoll epoll_;
  // Declared before connections_ and so destroyed after them. It must not be resized during a run,
  // since each SSL holds a pointer to its slot.
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Connection>> connections_;
  FleetTally tally_;
};

// User plus system time of the whole process; 1 s and 250000 us count as 1.25.
double cpuSecondsSoFar() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

Result<FleetTally> runFleetLoad(const FleetOptions& options, const std::atomic<bool>& stop) {
  auto ctx = clientContext(options);
  if (!ctx) return ctx.error();
  // Taken after the context is built, so loading the CA is not charged to the run.
  const double cpuBefore = cpuSecondsSoFar();
  auto tally = LoadLoop(options, ctx->get(), stop).run();
  if (tally) tally->cpuSeconds = cpuSecondsSoFar() - cpuBefore;
  return tally;
}

}  // namespace corvex::bench
