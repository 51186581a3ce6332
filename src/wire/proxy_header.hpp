// The PROXY protocol header (versions 1 and 2), which a load balancer puts
// in front of a connection to tell the server whom it carries: reading one
// from the first bytes of a connection, and writing one. Bytes in, values
// out: no sockets here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::wire {

/// The address family a header carries.
enum class ProxyFamily { Unspecified, Inet4, Inet6, Unix };

/// One end of the carried connection: Inet4 uses the first 4 bytes of
/// `address`, Inet6 all 16, Unix only `path`.
struct ProxyEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const ProxyEndpoint&) const = default;
};

/// The v2 TLV types this program reads or writes.
namespace tlv {
inline constexpr std::uint8_t kAlpn = 0x01;
inline constexpr std::uint8_t kAuthority = 0x02;  // the server name the client asked for
inline constexpr std::uint8_t kCrc32c = 0x03;
inline constexpr std::uint8_t kUniqueId = 0x05;
inline constexpr std::uint8_t kSsl = 0x20;
inline constexpr std::uint8_t kSslVersion = 0x21;
inline constexpr std::uint8_t kSslCn = 0x22;
}  // namespace tlv

/// Bits of the SSL TLV's client field.
inline constexpr std::uint8_t kClientSsl = 0x01;
inline constexpr std::uint8_t kClientCertConn = 0x02;
inline constexpr std::uint8_t kClientCertSess = 0x04;

struct ProxyTlv {
  std::uint8_t type = 0;
  std::string value;
  bool operator==(const ProxyTlv&) const = default;
};

/// What a header says.
struct ProxyHeader {
  int version = 2;
  /// The v2 LOCAL command or the v1 UNKNOWN protocol, which balancers use for
  /// health checks: the connection's own addresses stand.
  bool local = false;
  ProxyFamily family = ProxyFamily::Unspecified;
  ProxyEndpoint source;
  ProxyEndpoint destination;
  std::vector<ProxyTlv> tlvs;  // v2 only, in the order sent
  bool operator==(const ProxyHeader&) const = default;
};

/// How far reading a header got.
enum class ProxyParse { NeedMore, Done, Invalid };

struct ProxyParseResult {
  ProxyParse state = ProxyParse::NeedMore;
  std::size_t length = 0;  // Done: the bytes of the header, to be dropped from the stream
  ProxyHeader header;      // Done
  std::string reason;      // Invalid: why, for the log
};

/// The longest headers read: version 1's limit, and for version 2 a bound on
/// its TLVs (the protocol allows 64 KiB; balancers send a few hundred bytes).
inline constexpr std::size_t kMaxV1HeaderBytes = 107;
inline constexpr std::size_t kMaxV2HeaderBytes = 16 + 4096;

/// Reads a header at the start of `bytes`, the first bytes of a connection
/// received so far: Done with the header and its length, NeedMore while the
/// bytes may still become a header, Invalid once they cannot. A v2 CRC32c
/// TLV, when present, must match.
ProxyParseResult parseProxyHeader(std::span<const std::uint8_t> bytes);

/// `header` with an IPv4-mapped IPv6 pair turned into the IPv4 pair it is:
/// receivers expect a client that came over IPv4 to be written as IPv4.
ProxyHeader withMappedAddressesAsInet4(ProxyHeader header);

}  // namespace corvex::wire
