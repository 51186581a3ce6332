// The waits and writes of a plain (TCP or socket file) direction, on the
// worker's reactor without re-arming a socket per wait (see drained_wait.hpp).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <system_error>

#include "core/error.hpp"
#include "transport/drained_wait.hpp"
#include "transport/pipe_pool.hpp"
#include "transport/stream.hpp"

namespace corvex::transport {

/// What waitDrained gives: the wait's error, and the events that ended it
/// (kUnknownEvents when it ended at once).
struct Waited {
  std::error_code error;
  std::uint32_t events = kUnknownEvents;
};

/// Waits until `stream`, which a step just found empty (or full, for
/// Write), may be ready again; a stopped stream's wait ends at once with
/// operation_aborted.
asio::awaitable<Waited> waitDrained(ByteStream& stream, Readiness readiness);

/// Sends every byte of `data`; what the socket does not take at once is
/// copied first and sent as it drains, so `data` may be a shared buffer.
asio::awaitable<Status> sendAll(ByteStream& to, std::span<const char> data);

/// Moves everything `pipe` holds on to `to`.
asio::awaitable<Status> spliceAllOut(PipeLease& pipe, ByteStream& to);

}  // namespace corvex::transport
