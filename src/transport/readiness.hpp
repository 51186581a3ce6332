// The words the data path's waits and steps share about a socket's readiness.
#pragma once

#include <cstdint>

namespace corvex::transport {

/// Which readiness a step needs.
enum class Readiness { Read, Write };

/// What a wait gives for the events when it ended without one of its own.
inline constexpr std::uint32_t kUnknownEvents = ~std::uint32_t{0};

/// What one read from a socket found: as many bytes as were asked for,
/// fewer (the socket held no more then), none yet (EAGAIN), or the end of
/// stream or an error.
enum class SocketRead { Full, Short, WouldBlock, Ended };

}  // namespace corvex::transport
