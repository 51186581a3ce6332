// Waiting coroutines over ByteStream's non-blocking steps.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include "core/error.hpp"
#include "transport/readiness.hpp"
#include "transport/sizes.hpp"
#include "transport/stream.hpp"

namespace corvex::transport {

// Coroutines in this layer keep every co_await result in a local before
// testing it: g++ 12 miscompiles co_await inside conditions and inside
// operands of && or !, and by-value parameters of co_awaited coroutines.

/// Completion token for I/O that yields (error_code, ...) instead of throwing.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// What waitFor gives: the wait's error, if any.
using WaitResult = std::tuple<std::error_code>;

/// The one wait of the data path: until `stream`'s socket, which a step of
/// the stream's just found empty (or full, for Write), may be ready again,
/// without re-arming its registration (see drained_wait.hpp and
/// SocketDrain). When no step found it so, the wait ends at once and the
/// caller's next step reads (or writes) first. The socket starts to be
/// watched for its peer's end at its second wait to read. A stopped stream's
/// wait ends at once with operation_aborted. One wait per direction of a
/// socket at a time: an event ends only the first.
asio::awaitable<WaitResult> waitDrained(ByteStream& stream, Readiness readiness);

/// Waits after a step that asked for WantRead or WantWrite. While a TLS
/// stream's own records wait and no writer is waiting to send them, a wait
/// to read also sends them whenever the socket takes them: its peer may be
/// waiting for them, but the wait ends as soon as bytes arrive, so reading
/// never waits for a peer to read. No coroutine of its own in the usual case.
asio::awaitable<WaitResult> waitFor(ByteStream& stream, Step want);

/// Runs the TLS handshake to its end (nothing for plain streams).
asio::awaitable<Status> handshake(ByteStream& stream);

/// The same within `limit` (zero or less: no limit); a handshake still
/// running then is stopped and fails.
asio::awaitable<Status> handshakeWithin(ByteStream& stream, std::chrono::nanoseconds limit);

/// Ends the sending direction (close_notify and FIN on TLS, FIN on TCP).
asio::awaitable<Status> closeWrite(ByteStream& stream);

/// Closes a stream whose peer may still be sending: ends the sending
/// direction (if that is not done yet), then reads and throws away what
/// arrives until the peer's end of stream, an error or `limit`, and closes.
/// A close while the peer's bytes still arrive would answer them with a
/// reset, and a reset can destroy bytes on their way to the peer that it has
/// not read yet. A stop meanwhile (ByteStream::abort, which cancels the
/// wait) cuts the time left to `onceStopped`.
asio::awaitable<void> closeAfterPeerEnds(ByteStream& stream, std::chrono::nanoseconds limit,
                                         std::chrono::nanoseconds onceStopped);

/// Writes every byte of `data` and hands it to the socket. Whatever the
/// socket does not take at once is copied first, so `data` may be a buffer
/// that others reuse once this coroutine waits; the copy lives only until
/// it is written.
asio::awaitable<Status> writeAll(ByteStream& stream, std::span<const char> data);

/// The read buffer of the calling thread. It may be used only between two
/// waits: a coroutine reads into it and hands the bytes on (or copies them)
/// before it waits again.
std::span<char> threadBuffer();

}  // namespace corvex::transport
