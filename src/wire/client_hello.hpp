// The TLS ClientHello as it arrives on a connection: the server name and
// ALPN protocols a client asks for, read from its first bytes so that a
// passthrough listener can pick a backend and then relay every byte
// untouched. Bytes in, values out: no sockets, no TLS library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvex::wire {

/// How far reading a ClientHello got.
enum class HelloParse { NeedMore, Done, Invalid };

struct HelloResult {
  HelloParse state = HelloParse::NeedMore;
  /// Done: the host_name of the server_name extension in lower case (DNS
  /// names compare without case), or empty when the client sent none.
  std::string serverName;
  /// Done: the ALPN protocols offered, in the client's order.
  std::vector<std::string> alpn;
  std::string reason;  // Invalid: why, for the log
};

/// The largest ClientHello read, handshake header (4 bytes) included: 16 KiB
/// of body, one full record. Hellos are a few hundred bytes, about 2 KiB
/// with post-quantum key shares; anything larger is refused rather than
/// buffered.
inline constexpr std::size_t kMaxClientHelloBytes = 4 + 16384;

/// The most bytes of the stream, record headers included, that reading may
/// look at: a caller that peeks needs a buffer no larger. A hello cut into
/// so many records that their headers outweigh it is refused.
inline constexpr std::size_t kMaxClientHelloStreamBytes = 2 * kMaxClientHelloBytes;

/// Reads the ClientHello at the start of `bytes`, the first bytes a client
/// sent so far, as TLS records (the hello may span several records): Done
/// once the whole hello message arrived (whatever follows it is not looked
/// at), NeedMore while the bytes may still become one, Invalid once they
/// cannot. NeedMore never comes with kMaxClientHelloStreamBytes or more.
HelloResult parseClientHello(std::span<const std::uint8_t> bytes);

}  // namespace corvex::wire
