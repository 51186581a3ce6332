// The rule that picks how a direction between two plain sockets reads: by
// copy or by splice.
#pragma once

#include <cstddef>

namespace corvex::transport {

/// How a direction between plain sockets takes its next bytes: copied
/// through the thread's buffer, which for the few bytes of a request or its
/// answer costs less than two splices and a pipe's pages, or spliced
/// zero-copy, which for a transfer saves two copies of every byte.
enum class ReadWay { Copy, Splice };

/// The most bytes one wake-up of an exchange brings, and so the size of a
/// copied read: a read that fills it finds a transfer, which goes on by
/// splice.
inline constexpr std::size_t kExchangeBytes = 16 * 1024;

/// The way of the next read, from the bytes the direction moved since its
/// last wait ended (by copy and by splice together). A wake-up that brought
/// less than an exchange's worth was an exchange, or the tail of a transfer:
/// the next starts with a copy. One that brought more was a transfer, which
/// stays spliced even where its last splice came back short: a transfer that
/// shares its worker with many others arrives in pieces between two waits,
/// and a short piece does not mean the transfer is over.
constexpr ReadWay nextReadWay(std::size_t movedSinceWait) {
  return movedSinceWait < kExchangeBytes ? ReadWay::Copy : ReadWay::Splice;
}

}  // namespace corvex::transport
