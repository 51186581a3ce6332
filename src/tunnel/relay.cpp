// The relay between a client and its backend.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "tls/session_details.hpp"
#include "transport/pipe_pool.hpp"
#include "transport/plain_steps.hpp"
#include "transport/stream_io.hpp"
#include "tunnel/live_relays.hpp"

namespace corvex::tunnel {

using transport::ByteStream;
using transport::closeWrite;
using transport::handshakeWithin;
using transport::kChunkBytes;
using transport::kTurnBytes;
using transport::PipeLease;
using transport::PipePool;
using transport::Readiness;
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
// other direction or the idle watch, or splice not usable here.
enum class Ending { EndOfStream, ReadFailed, WriteFailed, Stopped, NoSplice };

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

  bool tracked() const { return idleTimeout.count() > 0; }
  void moved() {
    if (tracked()) last = Clock::now();
  }
};

// One direction of a relay: what it moved, added to the worker's metrics as
// it goes.
struct Flow {
  Activity& activity;
  std::string_view from;  // "client" or "backend", the side it reads
  std::string_view to;    // the side it writes
  // Read before the first wait: a client's first bytes often come with its
  // connection and are there by now, a backend's answer rarely is.
  bool readFirst = false;
  observe::OwnedCounter* total = nullptr;
  // The source's failure, read before the relay began.
  const Error* failedBefore = nullptr;
  std::uint64_t bytes = 0;
  Flow* other = nullptr;  // the opposite direction
  // Filled in as it ends.
  bool sourceDone = false;   // the source's end of stream or error was met
  bool sourceReset = false;  // ... and it was a reset
  // Once the source's bytes have nowhere to go, the end of the time they
  // are still taken in (kCloseLinger from then); the clock's epoch until
  // then (a time point, not an optional one: every relay holds two flows).
  Clock::time_point lingerEnds{};
  bool over = false;  // the direction has finished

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

// Copies through the thread's read buffer; used for TLS on either side and
// wherever splice cannot be used.
asio::awaitable<Ending> copyLoop(ByteStream& from, ByteStream& to, Flow& flow) {
  const std::span<char> buffer = threadBuffer();
  Step next = (from.hasBuffered() || flow.readFirst) ? Step::Done : Step::WantRead;
  Turn turn;
  for (;;) {
    if (next != Step::Done) {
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

// A splice that moved less than this found the socket's queue empty, or
// nearly (a pipe's 16 slots can fill with small segments first): the
// transfer it belonged to is over. The same bound tells an exchange of a
// request and its answer from a transfer.
constexpr std::size_t kDrainedReadBytes = 16 * 1024;

// What one plain direction knows about its source between two reads.
struct SourceWatch {
  bool wait = false;  // a read found it empty: wait for its next event
  std::uint32_t events = transport::kUnknownEvents;  // those of the last wait
  bool watched = false;                              // its registration reports the peer's end
  int waits = 0;
};

// Between plain sockets: exchanges of a request and its answer are copied
// through the thread's buffer (recv and send cost less than two splices and
// a pipe's pages for a few bytes), transfers go zero-copy by splice(2), with
// a pipe borrowed only while bytes are on their way: an idle relay holds
// none. Waits take the socket's readiness as the reactor remembers it,
// without re-arming the registration (see drained_wait.hpp): a wait follows
// only a read that found the socket empty, which a short recv(2) proves for
// its bytes, and for its end of stream when the last wait's events showed
// the peer going on (an end after them brings an event of its own).
asio::awaitable<Ending> spliceLoop(ByteStream& from, ByteStream& to, PipePool& pool, Flow& flow) {
  const std::span<char> probe = threadBuffer().first(kDrainedReadBytes);
  SourceWatch source{.wait = !flow.readFirst, .watched = transport::peerEndWatched(from.socket())};
  bool exchanging = true;  // the next read is a copy
  for (;;) {
    if (source.wait) {
      // Watching for the end costs a change of the registration, worth it
      // for a connection that goes on past its first exchange.
      if (!source.watched && ++source.waits >= 2) {
        source.watched = transport::watchPeerEnd(from.socket());
      }
      const transport::Waited waited = co_await transport::waitDrained(from, Readiness::Read);
      if (waited.error) {
        co_return from.aborted()
            ? Ending::Stopped
            : flow.readFailed(Error{waited.error.message(), waited.error.value()});
      }
      source.events = source.watched ? waited.events : transport::kUnknownEvents;
    }
    source.wait = true;
    if (exchanging) {
      const StepResult got = from.readSome(probe);
      if (got.step == Step::WantRead) {
        transport::foundEmpty(from.socket(), Readiness::Read);
        continue;
      }
      if (got.step == Step::End) {
        flow.sourceDone = true;
        co_return Ending::EndOfStream;
      }
      if (got.step == Step::Failed) co_return flow.readFailed(got.error);
      const bool shortRead = got.bytes < probe.size();
      // Said at once: the send may let others run, and an event meanwhile
      // must count.
      const bool empty = shortRead && transport::peerGoingOn(source.events);
      if (empty) transport::foundEmpty(from.socket(), Readiness::Read);
      flow.moved(got.bytes);
      const Status written = co_await transport::sendAll(to, probe.first(got.bytes));
      if (written) co_return to.aborted() ? Ending::Stopped : flow.writeFailed(*written);
      if (shortRead) {
        source.wait = empty;
        continue;
      }
    }
    std::optional<PipeLease> pipe = pool.take();
    if (!pipe) co_return Ending::NoSplice;
    Turn turn;
    std::size_t spliced = 0;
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
          transport::foundEmpty(from.socket(), Readiness::Read);
          break;
        }
        // The pipe is empty here, so falling back to copying loses nothing.
        if (errno == EINVAL || errno == ENOSYS) co_return Ending::NoSplice;
        co_return flow.readFailed(Error{"splice failed", errno});
      }
      pipe->held = static_cast<std::size_t>(n);
      spliced += pipe->held;
      const Status failed = co_await transport::spliceAllOut(*pipe, to);
      if (failed) co_return to.aborted() ? Ending::Stopped : flow.writeFailed(*failed);
      flow.moved(static_cast<std::size_t>(n));
      if (turn.over(static_cast<std::size_t>(n))) co_await giveWay();
      // Likely all the socket had; a copy tells for sure.
      if (static_cast<std::size_t>(n) < kDrainedReadBytes) {
        source.wait = false;
        break;
      }
    }
    exchanging = !source.wait || spliced < kDrainedReadBytes;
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
std::string endName(const Flow& flow, Ending ending) {
  switch (ending) {
    case Ending::EndOfStream:
      return std::string(flow.from) + "-eof";
    case Ending::WriteFailed:
      return std::string(flow.to) + "-error";
    default:
      return std::string(flow.from) + "-error";
  }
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
  } else if (pool != nullptr && !from.isTls() && !to.isTls()) {
    ending = co_await spliceLoop(from, to, *pool, flow);
  }
  if (ending == Ending::NoSplice) ending = co_await copyLoop(from, to, flow);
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
  } else if (ending == Ending::WriteFailed && flow.from == "client") {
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
  const Flow& client = flow.from == "client" ? flow : *flow.other;
  const auto stop = [&client](ByteStream& stream, bool isBackend) {
    stream.abort(!(isBackend && client.sourceReset));
  };
  stop(from, flow.from == "backend");
  stop(to, flow.to == "backend");
}

// Lets a coroutine wait for a task it started on the same worker: lighter
// than the parallel-group operators, which start both sides as tasks and
// keep a group state besides, and lighter than a timer, whose arming can
// re-arm the worker's timer descriptor. The waiting coroutine must outlive
// the task, which it does by waiting.
class Join {
 public:
  explicit Join(const asio::any_io_executor& executor) : signal_(executor, 1) {}
  void done() {
    done_ = true;
    signal_.try_send(std::error_code(), true);
  }
  asio::awaitable<void> wait() {
    if (done_) co_return;
    [[maybe_unused]] auto [stopped, ended] = co_await signal_.async_receive(useTuple);
  }

 private:
  asio::experimental::channel<void(std::error_code, bool)> signal_;
  bool done_ = false;
};

// Everything the coroutines of one relay share; it lives in pipeAndClose's
// frame.
struct RelayState {
  RelayState(ByteStream& client, ByteStream& backend, const RelaySettings& settings,
             RelayTally& tally)
      : client(client),
        backend(backend),
        tally(tally),
        handshakeTimeout(settings.handshakeTimeout),
        activity{settings.idleTimeout},
        up{activity, "client", "backend", !tally.clientDrained,
           counter(&observe::WorkerCounters::bytesUp)},
        down{activity, "backend", "client", false, counter(&observe::WorkerCounters::bytesDown)} {
    up.other = &down;
    down.other = &up;
    if (tally.sentAhead > 0) up.moved(tally.sentAhead);
    if (tally.clientFailed) up.failedBefore = &*tally.clientFailed;
  }

  observe::OwnedCounter* counter(observe::OwnedCounter observe::WorkerCounters::*which) const {
    return tally.counters != nullptr ? &(tally.counters->*which) : nullptr;
  }

  ByteStream& client;
  ByteStream& backend;
  RelayTally& tally;
  const std::chrono::nanoseconds handshakeTimeout;
  Activity activity;
  Flow up;
  Flow down;
};

// The handshake (unless it is done already), then both directions.
asio::awaitable<void> relayBoth(RelayState& relay) {
  ByteStream& client = relay.client;
  RelayTally& tally = relay.tally;
  if (client.isTls()) {
    Status handshakeFailed = co_await handshakeWithin(client, relay.handshakeTimeout);
    if (handshakeFailed) {
      tally.handshakeError = std::move(handshakeFailed);
      co_return;
    }
  }
  if (tally.wantTlsDetails && client.isTls()) {
    tally.clientTls = std::make_unique<tls::SessionDetails>(tls::sessionDetails(client.ssl()));
  }
  // The backend's direction runs as a task of its own; the client's, which
  // usually has bytes at hand already, runs here first.
  const auto executor = co_await asio::this_coro::executor;
  Join downEnded(executor);
  asio::co_spawn(executor, copyDirection(relay.backend, client, relay.down, tally),
                 [&downEnded](const std::exception_ptr&) { downEnded.done(); });
  co_await copyDirection(client, relay.backend, relay.up, tally);
  co_await downEnded.wait();
  tally.up = relay.up.bytes;
  tally.down = relay.down.bytes;
}

// Stops the relay once nothing has moved for the idle time. A half-closed
// relay whose other direction still moves bytes is not idle.
asio::awaitable<void> stopWhenIdle(RelayState& relay, asio::steady_timer& watch) {
  Activity& activity = relay.activity;
  for (;;) {
    watch.expires_at(activity.last + activity.idleTimeout);
    auto [cancelled] = co_await watch.async_wait(useTuple);
    // A timer that had fired already when the relay ended cannot be
    // cancelled any more: the flag ends the watch then.
    if (cancelled || activity.over) co_return;
    if (Clock::now() - activity.last >= activity.idleTimeout) {
      activity.idledOut = true;
      relay.client.abort();
      relay.backend.abort();
      co_return;
    }
  }
}

// The relay with its idle watch; whichever ends first ends the other.
asio::awaitable<void> relayWatched(RelayState& relay, asio::steady_timer& watch) {
  co_await relayBoth(relay);
  relay.activity.over = true;
  watch.cancel();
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

}  // namespace

asio::awaitable<void> pipeAndClose(ByteStream& client, ByteStream& backend,
                                   const RelaySettings& settings, RelayTally& tally) {
  RelayState relay(client, backend, settings, tally);
  const LiveRelay registered(settings.group, [&relay] {
    relay.activity.stoppedForEnd = true;
    relay.client.abort();
    relay.backend.abort();
  });
  if (relay.activity.tracked()) {
    asio::steady_timer watch(co_await asio::this_coro::executor);
    co_await (relayWatched(relay, watch) && stopWhenIdle(relay, watch));
  } else {
    co_await relayBoth(relay);
  }
  if (relay.activity.idledOut) tally.end = "idle-timeout";
  if (relay.activity.stoppedForEnd) tally.end = "shutdown";
  const Clock::duration linger =
      relay.activity.stoppedForEnd ? Clock::duration(kStopLinger) : Clock::duration(kCloseLinger);
  const StillOpen open = closeWhatCannotSend(relay, linger);
  if (open.client || open.backend) co_await closeWhenEnded(relay, open, linger);
}

}  // namespace corvex::tunnel
