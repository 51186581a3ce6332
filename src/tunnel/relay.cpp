// The relay between a client and its backend.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <new>

#include "tls/session_details.hpp"
#include "transport/operation_slot.hpp"
#include "transport/pipe_pool.hpp"
#include "transport/plain_read_way.hpp"
#include "transport/plain_steps.hpp"
#include "transport/stream_io.hpp"
#include "tunnel/live_relays.hpp"
#include "tunnel/quiet_relays.hpp"

namespace corvex::tunnel {

using transport::ByteStream;
using transport::closeWrite;
using transport::handshakeWithin;
using transport::kChunkBytes;
using transport::kTurnBytes;
using transport::PipeLease;
using transport::PipePool;
using transport::Readiness;
using transport::ReadWay;
using transport::Step;
using transport::StepResult;
using transport::threadBuffer;
using transport::useTuple;
using transport::waitFor;
using transport::writeAll;

namespace {

using namespace asio::experimental::awaitable_operators;

// How one direction ended: the source's end of stream, a failed read (the
// source is broken), a failed write (the destination is), stopped by the
// other direction or the idle watch, splice not usable here, or given way
// to the parked wait (the relay has been quiet: see parkUntilReadable).
enum class Ending { EndOfStream, ReadFailed, WriteFailed, Stopped, NoSplice, Parked };

using Clock = std::chrono::steady_clock;

// When bytes last moved in either direction of one relay. Both directions
// and the idle watch run on the relay's worker, so no lock is needed; without
// an idle time the clock is never read.
struct Activity {
  std::chrono::seconds idleTimeout{0};
  Clock::time_point last = Clock::now();
  bool over = false;           // both directions have ended
  bool idledOut = false;       // the idle watch stopped the relay
  bool stoppedForEnd = false;  // the run is ending and stopped the relay
  // The watch found both directions waiting for bytes for a while: each
  // gives way at its wait, and the relay waits for its sockets without them.
  bool parking = false;
  bool stirred = false;  // bytes moved since the relay was last looked at

  bool tracked() const { return idleTimeout.count() > 0; }
  void moved() {
    stirred = true;
    if (tracked()) last = Clock::now();
  }
};

}  // namespace

struct RelayState;

namespace {

// One direction of a relay: what it moved, added to the worker's metrics as
// it goes. (Its flags come together, ahead of the wider fields: every relay,
// idle ones included, holds two flows.)
struct Flow {
  Activity& activity;
  bool readsClient = false;  // the side it reads: the client, or the backend
  // Read before the first wait: a client's first bytes often come with its
  // connection and are there by now, a backend's answer rarely is.
  bool readFirst = false;
  // Filled in as it ends.
  bool sourceDone = false;     // the source's end of stream or error was met
  bool sourceReset = false;    // ... and it was a reset
  bool over = false;           // the direction has finished
  bool waitingToRead = false;  // in a wait for its source, nothing on its way
  bool noSplice = false;       // splice turned out not to work here
  observe::OwnedCounter* total = nullptr;
  // The source's failure, read before the relay began.
  const Error* failedBefore = nullptr;
  std::uint64_t bytes = 0;
  Flow* other = nullptr;  // the opposite direction
  // Once the source's bytes have nowhere to go, the end of the time they
  // are still taken in (kCloseLinger from then); the clock's epoch until
  // then (a time point, not an optional one).
  Clock::time_point lingerEnds{};
  RelayState* relay = nullptr;

  Ending readFailed(const Error& error) {
    sourceDone = true;
    sourceReset = error.sysErrno == ECONNRESET;
    return Ending::ReadFailed;
  }

  // A write that fails with a reset (or, once the reset was reported, with
  // a broken pipe: nothing here shuts a destination down while it is still
  // written) tells what the other direction's read would: its source, this
  // destination, is gone.
  Ending writeFailed(const Error& error) {
    if (error.sysErrno == ECONNRESET || error.sysErrno == EPIPE) {
      other->sourceDone = true;
      other->sourceReset = true;
    }
    return Ending::WriteFailed;
  }

  void moved(std::size_t n) {
    activity.moved();
    bytes += n;
    if (total != nullptr) total->add(n);
  }
};

// Counts a direction's work since it last let others run.
class Turn {
 public:
  /// True once `bytes` more make the turn full (and a new one starts).
  bool over(std::size_t bytes) {
    used_ += bytes;
    if (used_ < kTurnBytes) return false;
    used_ = 0;
    return true;
  }

 private:
  std::size_t used_ = 0;
};

// Lets every other ready task of the worker (and the events its poller has
// waiting) run before this one goes on.
asio::awaitable<void> giveWay() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Reads into `buffer` until it is full or the stream has nothing more at
// hand: TLS hands out one record per read, and each write into a local
// socket wakes its reader, so records are gathered first. The step says what
// comes next: Done (more may be waiting), WantRead/WantWrite, End or Failed
// (after the `bytes` read before it are passed on).
StepResult gather(ByteStream& from, std::span<char> buffer) {
  std::size_t filled = 0;
  for (;;) {
    StepResult read = from.readSome(buffer.subspan(filled));
    if (read.step != Step::Done) {
      read.bytes = filled;
      return read;
    }
    filled += read.bytes;
    if (filled == buffer.size()) return {Step::Done, filled, {}};
    // Wait rather than ask again only to learn that nothing is left.
    if (!from.mayReadMore()) return {Step::WantRead, filled, {}};
  }
}

// Tells the relay's watch that a direction waits for its source with
// nothing on its way; defined with the watch below.
void noteReadWait(RelayState& relay);

// Marks a direction about to wait for its source. A wait with nothing on its
// way may be the start of a quiet time, after which the relay parks.
void noteReadWait(ByteStream& from, Flow& flow) {
  flow.waitingToRead = !from.hasPendingOutput();
  if (flow.waitingToRead) noteReadWait(*flow.relay);
}

// Waits for the source to be readable, marked so.
asio::awaitable<transport::WaitResult> waitToRead(ByteStream& from, Flow& flow) {
  noteReadWait(from, flow);
  return waitFor(from, Step::WantRead);
}

// A direction about to wait for its source while the relay parks gives way
// to the parked wait: what the source's own session still has to send goes out
// first, since nothing sends it while the relay is parked. A failed send
// is the source's failure.
asio::awaitable<Ending> parkHere(ByteStream& from, Flow& flow) {
  if (from.hasPendingOutput()) {
    const Status flushed = co_await writeAll(from, {});
    if (flushed) co_return flow.readFailed(*flushed);
  }
  co_return Ending::Parked;
}

// The end of a wait for the source that did not find it readable.
Ending readWaitFailed(ByteStream& from, Flow& flow, const Error& error) {
  if (from.aborted()) return Ending::Stopped;
  if (flow.activity.parking) return Ending::Parked;
  return flow.readFailed(error);
}

// Copies through the thread's read buffer; used for TLS on either side and
// wherever splice cannot be used.
asio::awaitable<Ending> copyLoop(ByteStream& from, ByteStream& to, Flow& flow) {
  const std::span<char> buffer = threadBuffer();
  Step next = (from.hasBuffered() || flow.readFirst) ? Step::Done : Step::WantRead;
  Turn turn;
  for (;;) {
    if (next == Step::WantRead) {
      // (Tested here first: a coroutine call for every wait would cost a
      // frame each time.)
      if (flow.activity.parking) {
        const Ending parked = co_await parkHere(from, flow);
        co_return parked;
      }
      const auto [ec] = co_await waitToRead(from, flow);
      flow.waitingToRead = false;
      if (ec) co_return readWaitFailed(from, flow, Error{ec.message()});
    } else if (next != Step::Done) {
      const auto [ec] = co_await waitFor(from, next);
      if (ec) co_return from.aborted() ? Ending::Stopped : flow.readFailed(Error{ec.message()});
    }
    const StepResult got = gather(from, buffer);
    next = got.step;
    if (got.bytes > 0) {
      flow.moved(got.bytes);
      const Status written = co_await writeAll(to, buffer.first(got.bytes));
      if (written) co_return to.aborted() ? Ending::Stopped : flow.writeFailed(*written);
      if (turn.over(got.bytes)) co_await giveWay();
    }
    if (next == Step::End) {
      flow.sourceDone = true;
      co_return Ending::EndOfStream;
    }
    if (next == Step::Failed) co_return flow.readFailed(got.error);
  }
}

// A splice that moved less than this likely found the socket's queue empty,
// or nearly (a pipe's 16 slots can fill with small segments first): a read
// tells for sure before the next wait.
constexpr std::size_t kDrainedReadBytes = 16 * 1024;

// Between plain sockets: exchanges of a request and its answer are copied
// through the thread's buffer, transfers go zero-copy by splice(2) (see
// nextReadWay), with a pipe borrowed only while bytes are on their way: an
// idle relay holds none. A wait follows only a read that found the socket
// empty (see waitDrained): the stream tells for its own reads, a splice that
// meets EAGAIN is told to it.
asio::awaitable<Ending> spliceLoop(ByteStream& from, ByteStream& to, PipePool& pool, Flow& flow) {
  const std::span<char> probe = threadBuffer().first(transport::kExchangeBytes);
  bool wait = !flow.readFirst;
  ReadWay way = ReadWay::Copy;
  std::size_t movedSinceWait = 0;
  for (;;) {
    if (wait) {
      if (flow.activity.parking) co_return Ending::Parked;
      noteReadWait(from, flow);
      const auto [ec] = co_await transport::waitDrained(from, Readiness::Read);
      flow.waitingToRead = false;
      if (ec) co_return readWaitFailed(from, flow, Error{ec.message(), ec.value()});
      movedSinceWait = 0;
    }
    wait = true;
    if (way == ReadWay::Copy) {
      const StepResult got = from.readSome(probe);
      if (got.step == Step::WantRead) continue;
      if (got.step == Step::End) {
        flow.sourceDone = true;
        co_return Ending::EndOfStream;
      }
      if (got.step == Step::Failed) co_return flow.readFailed(got.error);
      flow.moved(got.bytes);
      movedSinceWait += got.bytes;
      const Status written = co_await transport::sendAll(to, probe.first(got.bytes));
      if (written) co_return to.aborted() ? Ending::Stopped : flow.writeFailed(*written);
      if (got.bytes < probe.size()) {
        // Or read again: the short read may have taken the peer's end too.
        wait = from.drain().mayWait(Readiness::Read);
        continue;
      }
    }
    std::optional<PipeLease> pipe = pool.take();
    if (!pipe) co_return Ending::NoSplice;  // for now: a later round tries again
    Turn turn;
    for (;;) {
      const ssize_t n = ::splice(from.fd(), nullptr, pipe->writeFd(), nullptr, kChunkBytes,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        flow.sourceDone = true;
        co_return Ending::EndOfStream;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          from.drain().afterRead(from.socket(), transport::SocketRead::WouldBlock);
          break;
        }
        // The pipe is empty here, so falling back to copying loses nothing.
        if (errno == EINVAL || errno == ENOSYS) {
          flow.noSplice = true;
          co_return Ending::NoSplice;
        }
        co_return flow.readFailed(Error{"splice failed", errno});
      }
      pipe->held = static_cast<std::size_t>(n);
      const Status failed = co_await transport::spliceAllOut(*pipe, to);
      if (failed) co_return to.aborted() ? Ending::Stopped : flow.writeFailed(*failed);
      flow.moved(static_cast<std::size_t>(n));
      movedSinceWait += static_cast<std::size_t>(n);
      if (turn.over(static_cast<std::size_t>(n))) co_await giveWay();
      // Likely all the socket had; a read tells for sure.
      if (static_cast<std::size_t>(n) < kDrainedReadBytes) {
        wait = false;
        break;
      }
    }
    way = transport::nextReadWay(movedSinceWait);
  }
}

// How reading a source whose bytes have nowhere to go ended.
enum class Discarded { EndOfStream, ReadFailed, Stopped, TimedOut };

// Reads and throws away what the source still sends once its destination is
// gone, so that a client busy sending (an upload to a backend that has
// answered and closed) goes on to read what the other direction still
// delivers instead of both waiting on each other. Ends at the source's end
// of stream, an error, a stop, or after kCloseLinger, also for a source that
// never lets it wait.
asio::awaitable<Discarded> discardUntilEnd(ByteStream& from, Flow& flow) {
  const auto executor = co_await asio::this_coro::executor;
  flow.lingerEnds = Clock::now() + kCloseLinger;
  const Clock::time_point giveUp = flow.lingerEnds;
  asio::steady_timer deadline(executor, giveUp);
  const std::span<char> buffer = threadBuffer();
  Turn turn;
  for (;;) {
    const StepResult got = from.readSome(buffer);
    if (got.step == Step::End) {
      flow.sourceDone = true;
      co_return Discarded::EndOfStream;
    }
    if (got.step == Step::Failed) {
      flow.readFailed(got.error);
      co_return Discarded::ReadFailed;
    }
    if (got.step == Step::Done) {
      if (!turn.over(got.bytes)) continue;
      if (Clock::now() >= giveUp) break;
      co_await giveWay();
      continue;
    }
    auto waited = co_await (waitFor(from, got.step) || deadline.async_wait(useTuple));
    if (waited.index() == 1) break;
    if (const auto [ec] = std::get<0>(waited); ec) {
      if (from.aborted()) co_return Discarded::Stopped;
      flow.readFailed(Error{ec.message(), ec.value()});
      co_return Discarded::ReadFailed;
    }
  }
  co_return Discarded::TimedOut;
}

// The end a direction gives the relay when it is the first to end: the
// side whose end of stream or failure it met.
std::string_view endName(const Flow& flow, Ending ending) {
  const bool clientsFault = ending == Ending::WriteFailed ? !flow.readsClient : flow.readsClient;
  if (ending == Ending::EndOfStream) return clientsFault ? "client-eof" : "backend-eof";
  return clientsFault ? "client-error" : "backend-error";
}

// One direction. It never throws: the awaitable operators would otherwise
// leave the other direction waiting for a success that never comes.
asio::awaitable<void> copyDirection(ByteStream& from, ByteStream& to, Flow& flow,
                                    RelayTally& tally) {
  // Splice between plain sockets; copy where TLS is involved or where splice
  // turns out not to work. (Inline rather than a coroutine of its own: a
  // frame less for every relay, idle ones included.)
  PipePool* pool = PipePool::current();
  Ending ending = Ending::NoSplice;
  if (flow.failedBefore != nullptr) {
    ending = flow.readFailed(*flow.failedBefore);
    flow.failedBefore = nullptr;
  } else if (pool != nullptr && !from.isTls() && !to.isTls() && !flow.noSplice) {
    ending = co_await spliceLoop(from, to, *pool, flow);
  }
  if (ending == Ending::NoSplice) ending = co_await copyLoop(from, to, flow);
  // Resumed, from its source's first readable byte, once the parked wait ends.
  if (ending == Ending::Parked) co_return;
  // The first direction to end is the one that ended the relay.
  if (tally.end.empty()) tally.end = endName(flow, ending);
  bool stopBoth = ending != Ending::Stopped;
  if (ending == Ending::EndOfStream) {
    // The end is passed on: close_notify and FIN on TLS, FIN on TCP. The
    // relay closes both sockets once both directions are over, and a plain
    // close sends the FIN: the last end needs no shutdown of its own. A
    // plain end is one shutdown(2), which never waits: no coroutine for it.
    Status passed;
    if (to.isTls()) {
      passed = co_await closeWrite(to);
    } else if (!flow.other->over) {
      const StepResult step = to.closeWriteStep();
      if (step.step == Step::Failed) passed = step.error;
    }
    stopBoth = passed.has_value();
  } else if (ending == Ending::WriteFailed && flow.readsClient) {
    // The backend is gone, but the other direction may still deliver what it
    // sent before: the client goes on sending until it reads that. (A client
    // that is gone reads nothing more: the backend's bytes are not waited for.)
    const Discarded discarded = co_await discardUntilEnd(from, flow);
    stopBoth = discarded == Discarded::ReadFailed || discarded == Discarded::TimedOut;
  }
  flow.over = true;
  if (!stopBoth) co_return;
  // A failure stops the other direction too, whatever it is waiting for. A
  // client that broke off with a reset, met by either direction, is passed
  // on as a reset (at the close): the backend gets no end of stream before
  // it. Any other end reaches the peers as an end of stream.
  const Flow& client = flow.readsClient ? flow : *flow.other;
  const auto stop = [&client](ByteStream& stream, bool isBackend) {
    stream.abort(!(isBackend && client.sourceReset));
  };
  stop(from, !flow.readsClient);
  stop(to, flow.readsClient);
}

// Lets the relay's coroutine wait for the callbacks and the task it started
// on its worker: lighter than the parallel-group operators, which start
// every side as a task and keep a group state besides. Whoever waits checks
// its own count before each wait, so a raise nobody waits for is harmless.
// Its timer is made for the first wait and given back when the relay parks:
// a parked relay holds none.
class Signal {
 public:
  /// Waits run on the executor of `socket`.
  explicit Signal(asio::ip::tcp::socket& socket) : socket_(socket) {}
  void raise() {
    if (timer_) timer_->cancel();
  }
  /// One wait, until the next raise. (No coroutine of its own: a parked
  /// relay waits here.)
  asio::awaitable<transport::WaitResult> next() {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    timer_->expires_at(asio::steady_timer::time_point::max());
    return timer_->async_wait(useTuple);
  }
  /// Gives the timer back; only while nobody waits.
  void release() { timer_.reset(); }

 private:
  asio::ip::tcp::socket& socket_;
  std::unique_ptr<asio::steady_timer> timer_;
};

// Which source of a parked relay became readable first, or that the relay
// was stopped meanwhile (idle limit, drain, its tunnel removed).
enum class Woken : std::uint8_t { None, Client, Backend, Stopped };

// Room for the operation of a parked relay's wait for one source.
using ParkedWaitSlot = transport::OperationSlot<144>;

}  // namespace

// Everything the coroutines and callbacks of one relay share; it lives in
// pipeAndClose's frame, or with a ParkableRelay's owner.
struct RelayState {
  RelayState(ByteStream& client, ByteStream& backend, const RelaySettings& settings,
             RelayTally& tally, ParkableRelay::Woken woken)
      : client(client),
        backend(backend),
        tally(tally),
        handshakeTimeout(settings.handshakeTimeout),
        activity{settings.idleTimeout},
        up{.activity = activity,
           .readsClient = true,
           .readFirst = !tally.clientDrained,
           .total = counter(&observe::WorkerCounters::bytesUp)},
        down{.activity = activity, .total = counter(&observe::WorkerCounters::bytesDown)},
        signal(client.socket()),
        woken(woken),
        registered(settings.group, &RelayState::stopForEnd, this) {
    up.other = &down;
    down.other = &up;
    up.relay = this;
    down.relay = this;
    if (tally.sentAhead > 0) up.moved(tally.sentAhead);
    if (tally.clientFailed) up.failedBefore = &*tally.clientFailed;
  }

  observe::OwnedCounter* counter(observe::OwnedCounter observe::WorkerCounters::*which) const {
    return tally.counters != nullptr ? &(tally.counters->*which) : nullptr;
  }

  bool aborted() const { return client.aborted() || backend.aborted(); }
  /// Stops the relay (its `owner`) because the run ends or its tunnel goes.
  static void stopForEnd(void* owner) {
    RelayState& relay = *static_cast<RelayState*>(owner);
    relay.activity.stoppedForEnd = true;
    relay.client.abort();
    relay.backend.abort();
  }
  /// The worker's look at a relay whose directions wait: parks it once it
  /// has been quiet for two looks; false takes it off the list.
  static bool lookQuiet(void* owner);

  ByteStream& client;
  ByteStream& backend;
  RelayTally& tally;
  const std::chrono::nanoseconds handshakeTimeout;
  // The counts and flags, together so that none leaves a gap.
  int watchWaits = 0;  // watch callbacks still to come
  int quietLooks = 0;  // looks in a row that found it quiet
  int running = 0;     // the backend's task in a round; the parked wait's callbacks
  Woken wokenBy = Woken::None;
  bool started = false;   // advance has run the handshake
  bool relaying = false;  // ... and it succeeded
  Activity activity;
  Flow up;
  Flow down;
  // The relay's timer for its idle limit, run by callbacks; made only for a
  // relay that has one.
  std::unique_ptr<asio::steady_timer> watch;
  // Listed with the worker's quiet relays while both directions wait.
  QuietCandidate quiet{&RelayState::lookQuiet, this};
  Signal signal;
  ParkedWaitSlot parkedWaits[2];  // the client's, the backend's
  // Null: the coroutine that runs the relay waits for the signal while it
  // is parked (pipeAndClose).
  const ParkableRelay::Woken woken;
  // Stops the relay when the run ends or its tunnel is removed.
  const LiveRelay registered;
};

namespace {

// True when every direction still going waits for its source with nothing
// on its way.
bool bothWaiting(const RelayState& relay) {
  const auto waits = [](const Flow& flow) { return flow.over || flow.waitingToRead; };
  return waits(relay.up) && waits(relay.down) && !(relay.up.over && relay.down.over);
}

// Has every direction give way: the waits for the sources end now, and any
// direction that is not waiting gives way at its next one.
void startParking(RelayState& relay) {
  relay.activity.parking = true;
  std::error_code ignored;
  if (relay.up.waitingToRead) relay.client.socket().cancel(ignored);
  if (relay.down.waitingToRead) relay.backend.socket().cancel(ignored);
}

void onWatch(RelayState& relay, const std::error_code& ec);

// Starts the watch's wait for the idle limit, unless one that comes in time
// is running already.
void armWatch(RelayState& relay) {
  const Activity& activity = relay.activity;
  if (!activity.tracked()) return;
  const Clock::time_point next = activity.last + activity.idleTimeout;
  if (!relay.watch) {
    relay.watch = std::make_unique<asio::steady_timer>(relay.client.socket().get_executor());
  }
  if (relay.watchWaits > 0 && relay.watch->expiry() <= next) return;
  // A later wait still running is cancelled by this; its callback sees that.
  relay.watch->expires_at(next);
  ++relay.watchWaits;
  relay.watch->async_wait([&relay](const std::error_code& ec) { onWatch(relay, ec); });
}

// Stops the relay once nothing has moved for the idle time. A half-closed
// relay whose other direction still moves bytes is not idle.
void onWatch(RelayState& relay, const std::error_code& ec) {
  --relay.watchWaits;
  Activity& activity = relay.activity;
  // A wait that had ended already when the relay did cannot be cancelled
  // any more: the flag ends the watch then.
  if (ec || activity.over) {
    relay.signal.raise();
    return;
  }
  if (Clock::now() - activity.last >= activity.idleTimeout) {
    activity.idledOut = true;
    relay.client.abort();
    relay.backend.abort();
    return;
  }
  armWatch(relay);
}

void noteReadWait(RelayState& relay) {
  if (relay.quiet.listed() || relay.activity.parking || !bothWaiting(relay)) return;
  relay.activity.stirred = false;
  relay.quietLooks = 0;
  QuietRelays::here().add(relay.quiet, relay.client.socket().get_executor());
}

}  // namespace

// The first look may come at once, the second a whole period later.
static_assert(2 * QuietRelays::kPeriod == kParkAfter);

bool RelayState::lookQuiet(void* owner) {
  RelayState& relay = *static_cast<RelayState*>(owner);
  if (relay.activity.parking || !bothWaiting(relay)) return false;
  if (relay.activity.stirred) {
    relay.activity.stirred = false;
    relay.quietLooks = 0;
    return true;
  }
  if (++relay.quietLooks < 2) return true;
  startParking(relay);
  return false;
}

namespace {

// Every direction that is not over yet, until each is over or has given way
// to the parked wait. The backend's direction runs as a task of its own; the
// client's, which usually has bytes at hand already, runs here first.
asio::awaitable<void> relayRound(RelayState& relay) {
  if (!relay.down.over) {
    ++relay.running;
    asio::co_spawn(co_await asio::this_coro::executor,
                   copyDirection(relay.backend, relay.client, relay.down, relay.tally),
                   [&relay](const std::exception_ptr&) {
                     if (--relay.running == 0) relay.signal.raise();
                   });
  }
  if (!relay.up.over) co_await copyDirection(relay.client, relay.backend, relay.up, relay.tally);
  while (relay.running > 0) co_await relay.signal.next();
}

// The callback of a parked relay's wait for one source: the first to come
// cancels the other wait, the last wakes the relay. Its operation lives in
// the relay's state (see OperationSlot); the side is in its type, so that the
// operation holds no more than the relay and what keeps it.
template <Woken Side>
struct ParkedWait {
  RelayState* relay;
  std::shared_ptr<void> keep;

  using allocator_type = transport::SlotAllocator<void, ParkedWaitSlot>;
  allocator_type get_allocator() const noexcept {
    return allocator_type(relay->parkedWaits[Side == Woken::Client ? 0 : 1]);
  }

  void operator()(const std::error_code&) {
    RelayState& relay = *this->relay;
    if (relay.wokenBy == Woken::None) {
      relay.wokenBy = relay.aborted() ? Woken::Stopped : Side;
      std::error_code ignored;
      relay.client.socket().cancel(ignored);
      relay.backend.socket().cancel(ignored);
    }
    if (--relay.running > 0) return;
    if (relay.woken != nullptr) {
      relay.woken(keep);
    } else {
      relay.signal.raise();
    }
  }
};

static_assert(
    sizeof(asio::detail::reactive_wait_op<ParkedWait<Woken::Client>, asio::any_io_executor>) <=
        ParkedWaitSlot::kBytes,
    "a parked wait's operation fits its slot");

// Waits, with a callback rather than a coroutine, for the first readable
// byte of a source still going.
template <Woken Side>
void watchRead(RelayState& relay, ByteStream& stream, const std::shared_ptr<void>& keep) {
  ++relay.running;
  stream.socket().async_wait(asio::ip::tcp::socket::wait_read, ParkedWait<Side>{&relay, keep});
}

// Parks the relay: no direction runs, both sockets are watched for the
// first readable byte (or the stop that cancels the watch), and the idle
// limit keeps running. Once `running` falls to zero again, resumeAfterPark
// says how the relay goes on. The waits hold `keep`.
void park(RelayState& relay, const std::shared_ptr<void>& keep) {
  relay.activity.parking = false;
  // Nobody waits for the signal now; a relay parked without a coroutine
  // wakes through `woken` instead.
  if (relay.woken != nullptr) relay.signal.release();
  relay.wokenBy = Woken::None;
  if (!relay.up.over) watchRead<Woken::Client>(relay, relay.client, keep);
  if (!relay.down.over) watchRead<Woken::Backend>(relay, relay.backend, keep);
}

// False when the relay was stopped while parked. Otherwise both sides are
// read at once: bytes may have come to the side that did not wake the relay
// too, and a direction's wait trusts only readiness that came after a read
// of its own found the socket empty (see waitDrained).
bool resumeAfterPark(RelayState& relay) {
  if (relay.wokenBy == Woken::Stopped) return false;
  relay.up.readFirst = true;
  relay.down.readFirst = true;
  return true;
}

// True when the round that just ended gave way to parking and the relay
// goes on.
bool parksNow(const RelayState& relay) {
  const bool over = relay.up.over && relay.down.over;
  return relay.activity.parking && !over && !relay.aborted();
}

// The client's TLS handshake, unless it is done already: false when it
// failed (nothing is relayed then).
asio::awaitable<bool> shakeHands(RelayState& relay) {
  ByteStream& client = relay.client;
  RelayTally& tally = relay.tally;
  if (client.isTls()) {
    Status handshakeFailed = co_await handshakeWithin(client, relay.handshakeTimeout);
    if (handshakeFailed) {
      tally.handshakeError = std::make_unique<const Error>(std::move(*handshakeFailed));
      co_return false;
    }
  }
  if (tally.wantTlsDetails && client.isTls()) {
    tally.clientTls = std::make_unique<tls::SessionDetails>(tls::sessionDetails(client.ssl()));
  }
  co_return true;
}

// Ends the watch, and waits for its last callback, which refers to the
// relay.
asio::awaitable<void> endWatch(RelayState& relay) {
  relay.activity.over = true;
  if (relay.watch) relay.watch->cancel();
  while (relay.watchWaits > 0) co_await relay.signal.next();
}

// How long the side a flow reads is still taken in at the close: `usual`,
// or what is left of the time since its bytes had nowhere to go (zero or
// less: none). Closing such a side at once would answer what still arrives
// with a reset, and a reset destroys what is on its way to it.
Clock::duration lingerFor(const Flow& readingIt, Clock::duration usual) {
  if (readingIt.lingerEnds == Clock::time_point{}) return usual;
  return std::min(usual, readingIt.lingerEnds - Clock::now());
}

// True when the side the flow reads may still be sending and is taken in
// for a while yet: neither its end nor its failure was met.
bool lingers(const Flow& readingIt, Clock::duration usual) {
  return !readingIt.sourceDone && lingerFor(readingIt, usual) > Clock::duration::zero();
}

// The sides that closeWhatCannotSend left open.
struct StillOpen {
  bool client = false;
  bool backend = false;
};

// Closes every side that cannot be sending any more (or has had its time):
// a side that ended or failed, both when the client's handshake failed
// (nothing was relayed). The backend of a client that broke off with a
// reset is reset too. The sides left open are for closeWhenEnded. (Not a
// coroutine: a frame less at the end of every relay.)
StillOpen closeWhatCannotSend(RelayState& relay, Clock::duration usual) {
  StillOpen open;
  const bool relayed = !relay.tally.handshakeError;
  if (relay.up.sourceReset) {
    relay.backend.closeWithReset();
  } else if (relayed && lingers(relay.down, usual)) {
    open.backend = true;
  } else {
    relay.backend.close();
  }
  if (relayed && lingers(relay.up, usual)) {
    open.client = true;
  } else {
    relay.client.close();
  }
  return open;
}

// Ends the sending side of every side left open and reads on, throwing the
// bytes away, until each has ended its own side or its linger has passed;
// then closes them.
asio::awaitable<void> closeWhenEnded(RelayState& relay, StillOpen open, Clock::duration usual) {
  const Clock::duration clientLinger = lingerFor(relay.up, usual);
  const Clock::duration backendLinger = lingerFor(relay.down, usual);
  if (open.client && open.backend) {
    co_await (closeAfterPeerEnds(relay.client, clientLinger, kStopLinger) &&
              closeAfterPeerEnds(relay.backend, backendLinger, kStopLinger));
  } else if (open.client) {
    co_await closeAfterPeerEnds(relay.client, clientLinger, kStopLinger);
  } else {
    co_await closeAfterPeerEnds(relay.backend, backendLinger, kStopLinger);
  }
}

// Runs the relay from where it stopped until it is over and closed (true)
// or parked (false).
asio::awaitable<bool> advance(RelayState& relay, const std::shared_ptr<void>& keep) {
  RelayTally& tally = relay.tally;
  bool goOn = true;
  if (!relay.started) {
    relay.started = true;
    armWatch(relay);
    relay.relaying = co_await shakeHands(relay);
    goOn = relay.relaying;
  } else {
    goOn = resumeAfterPark(relay);
  }
  if (goOn) {
    co_await relayRound(relay);
    if (parksNow(relay)) {
      park(relay, keep);
      co_return false;
    }
  }
  if (relay.relaying) {
    tally.up = relay.up.bytes;
    tally.down = relay.down.bytes;
  }
  co_await endWatch(relay);
  if (relay.activity.idledOut) tally.end = "idle-timeout";
  if (relay.activity.stoppedForEnd) tally.end = "shutdown";
  const Clock::duration linger =
      relay.activity.stoppedForEnd ? Clock::duration(kStopLinger) : Clock::duration(kCloseLinger);
  const StillOpen open = closeWhatCannotSend(relay, linger);
  if (open.client || open.backend) co_await closeWhenEnded(relay, open, linger);
  co_return true;
}

}  // namespace

asio::awaitable<void> pipeAndClose(ByteStream& client, ByteStream& backend,
                                   const RelaySettings& settings, RelayTally& tally) {
  RelayState relay(client, backend, settings, tally, nullptr);
  const std::shared_ptr<void> keep;
  for (;;) {
    const bool over = co_await advance(relay, keep);
    if (over) break;
    // Parked: the waits raise the signal once the relay is to go on.
    while (relay.running > 0) co_await relay.signal.next();
  }
}

ParkableRelay::ParkableRelay(ByteStream& client, ByteStream& backend, const RelaySettings& settings,
                             RelayTally& tally, Woken woken) {
  static_assert(sizeof(RelayState) <= kStateBytes &&
                alignof(RelayState) <= alignof(std::max_align_t));
  new (state_) RelayState(client, backend, settings, tally, woken);
}

ParkableRelay::~ParkableRelay() { state().~RelayState(); }

RelayState& ParkableRelay::state() { return *std::launder(reinterpret_cast<RelayState*>(state_)); }

asio::awaitable<bool> ParkableRelay::advance(const std::shared_ptr<void>& keep) {
  const bool over = co_await tunnel::advance(state(), keep);
  co_return over;
}

}  // namespace corvex::tunnel
