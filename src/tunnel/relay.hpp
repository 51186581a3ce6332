// The relay between a client and its backend.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observe/counters.hpp"
#include "observe/log_line.hpp"
#include "transport/stream.hpp"

namespace corvex::tunnel {

/// What one relay did, for the connection log and the metrics.
struct RelayTally {
  // Given by the caller.
  observe::WorkerCounters* counters = nullptr;  // bytes are added here as they move
  bool wantTlsDetails = false;                  // fill clientTls after the handshake
  // What the caller did with the client's socket just before, reading it to
  // send its bytes on with the backend's first ones: that the socket was
  // left empty (the relay then waits before it reads), how many it sent, or
  // the error the read took (a socket reports one only once). (The flags
  // sit together, and the errors, which few relays meet, are on the heap: a
  // tally lives as long as its connection.)
  bool clientDrained = false;
  std::uint64_t sentAhead = 0;
  std::unique_ptr<const Error> clientFailed;
  // Filled in by the relay.
  std::uint64_t up = 0;    // client to backend
  std::uint64_t down = 0;  // backend to client
  // "client-eof", "backend-error", "idle-timeout", ...: what ended it. One of
  // the relay's own constant names.
  std::string_view end;
  // The client's TLS handshake failed; nothing was relayed.
  std::unique_ptr<const Error> handshakeError;
  // On the heap, and only when asked for: a relay's frame lives as long as
  // the connection, details nobody logs should not.
  std::unique_ptr<tls::SessionDetails> clientTls;
};

/// How long a relay still takes in what a client sends once the client's
/// bytes have nowhere to go (see pipeAndClose).
inline constexpr std::chrono::seconds kCloseLinger{5};

/// The same for a relay stopped because the run ends: short enough that the
/// relay ends, and writes its log line, before the run does.
inline constexpr std::chrono::seconds kStopLinger{1};

/// How long, at most, both directions of a relay wait for bytes, with
/// nothing on its way, before the relay parks (at least half as long): its
/// coroutines end, and a small state waits for its sockets instead, so that
/// an idle relay holds a few hundred bytes rather than kilobytes. Long
/// enough that the bytes of one exchange, which follow each other within
/// microseconds, do not park it between them.
inline constexpr std::chrono::milliseconds kParkAfter{10};

/// The limits of one relay; zero or less: no limit.
struct RelaySettings {
  std::chrono::seconds idleTimeout{0};           // no byte either way for this long
  std::chrono::nanoseconds handshakeTimeout{0};  // the client's TLS handshake
  // The relays stopped together when their tunnel is removed; null: none.
  const void* group = nullptr;
};

/// Runs the client's TLS handshake (when it is a TLS server stream whose
/// handshake is not done yet) within the settings' handshake limit, then
/// copies both directions at once. A direction that reaches end of stream
/// passes the end on to the other peer and lets the other direction finish.
/// When the backend fails, the client is still read, its bytes thrown away,
/// while the other direction delivers what the backend sent before (for up
/// to kCloseLinger); any other failure stops both at once. A client that
/// breaks off with a reset, whether a read or a write meets it, is passed on
/// as a reset: the backend gets no end of stream first. With an idle limit,
/// a relay in which no byte has moved either way for that long (the
/// handshake counts as silence) is stopped the same way. Then both are
/// closed: a side that may still be sending gets the end of stream and up to
/// kCloseLinger (kStopLinger when the run ends) to end its own side, its
/// bytes thrown away, so that no reset destroys bytes on their way to it.
/// Reports nothing. The caller owns both streams and keeps them until this
/// returns.
asio::awaitable<void> pipeAndClose(transport::ByteStream& client, transport::ByteStream& backend,
                                   const RelaySettings& settings, RelayTally& tally);

struct RelayState;

/// The same relay for an owner that keeps it, both streams and the tally on
/// the heap: a relay that has been quiet for a moment parks, and then no
/// coroutine of it runs: its own state alone waits for the first readable
/// byte (or the idle limit, or a stop), and calls `woken` on the worker
/// when the relay is to go on.
class ParkableRelay {
 public:
  /// Called with the `keep` the parked waits hold: what it owns lives at
  /// least until then (or until the worker ends with the waits untaken).
  using Woken = void (*)(std::shared_ptr<void> keep);

  ParkableRelay(transport::ByteStream& client, transport::ByteStream& backend,
                const RelaySettings& settings, RelayTally& tally, Woken woken);
  ~ParkableRelay();
  ParkableRelay(const ParkableRelay&) = delete;
  ParkableRelay& operator=(const ParkableRelay&) = delete;

  /// Runs the relay, from where it stopped, until it is over and both
  /// streams are closed (true), or it parks (false): call this again once
  /// `woken` is called. Runs on the worker the relay was made on.
  asio::awaitable<bool> advance(const std::shared_ptr<void>& keep);

 private:
  RelayState& state();

  // The relay's state, in place rather than a heap block of its own: it
  // is made with its owner, which lives as long, and which then holds the
  // whole of an idle relay but its sockets in one block. (Checked to fit
  // where the state is defined.)
  static constexpr std::size_t kStateBytes = 624;
  alignas(std::max_align_t) std::byte state_[kStateBytes];
};

}  // namespace corvex::tunnel
