// The writes of a plain (TCP or socket file) direction, which wait for room
// without re-arming the socket (see waitDrained).
#pragma once

#include <asio/awaitable.hpp>
#include <span>

#include "core/error.hpp"
#include "transport/pipe_pool.hpp"
#include "transport/stream.hpp"

namespace corvex::transport {

/// Sends every byte of `data`; what the socket does not take at once is
/// copied first and sent as it drains, so `data` may be a shared buffer.
asio::awaitable<Status> sendAll(ByteStream& to, std::span<const char> data);

/// Moves everything `pipe` holds on to `to`.
asio::awaitable<Status> spliceAllOut(PipeLease& pipe, ByteStream& to);

}  // namespace corvex::transport
