/*
 * Reads and writes the binary form: 16 fixed bytes, an address block whose size follows from the
 * family, then TLVs up to the length given in bytes 14 and 15. Reading refuses a wrong signature,
 * version or command as soon as the byte arrives, waits for the whole header, then takes apart the
 * addresses and the TLVs and checks the checksum last. It keeps no state, so a caller passes all
 * the bytes again from the start. One TLV reader and one TLV writer serve both the header and the
 * sub-TLVs inside an SSL TLV.
 */
#include "wire/proxy_v2.hpp"

#include <algorithm>
#include <array>

#include "wire/crc32c.hpp"

namespace corvex::wire {

namespace {

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kFixedBytes = 16;  // signature, command, family, length
constexpr std::size_t kUnixPathBytes = 108;
constexpr std::size_t kMaxLength = 0xFFFF;

ProxyParseResult invalid(std::string reason) {
  return ProxyParseResult{ProxyParse::Invalid, 0, {}, std::move(reason)};
}

std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t read32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

void put16(std::string& out, std::size_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, std::uint32_t value) {
  // The high half goes first: 0x01020304 is written as 01 02 03 04.
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

// The bytes each family's addresses take.
std::optional<std::size_t> addressBytes(ProxyFamily family) {
  switch (family) {
    case ProxyFamily::Unspecified:
      return 0;
    case ProxyFamily::Inet4:
      // Two 4-byte addresses and two 2-byte ports; Inet6 likewise takes 16 + 16 + 2 + 2.
      return 12;
    case ProxyFamily::Inet6:
      return 36;
    case ProxyFamily::Unix:
      return 2 * kUnixPathBytes;
  }
  return std::nullopt;
}

std::optional<ProxyFamily> familyOf(std::uint8_t nibble) {
  switch (nibble) {
    case 0:
      return ProxyFamily::Unspecified;
    case 1:
      return ProxyFamily::Inet4;
    case 2:
      return ProxyFamily::Inet6;
    case 3:
      return ProxyFamily::Unix;
    default:
      return std::nullopt;
  }
}

std::uint8_t familyNibble(ProxyFamily family) {
  switch (family) {
    case ProxyFamily::Inet4:
      return 1;
    case ProxyFamily::Inet6:
      return 2;
    case ProxyFamily::Unix:
      return 3;
    default:
      return 0;
  }
}

std::string unixPath(const std::uint8_t* at) {
  // A path that fills all 108 bytes has no NUL, and find then returns the end of the field.
  const auto* end = std::find(at, at + kUnixPathBytes, std::uint8_t{0});
  return std::string(at, end);
}

// Does no bounds check of its own: readProxyBlock has made sure that the block is long enough for
// the family.
void readAddresses(const std::uint8_t* at, ProxyFamily family, ProxyHeader& header) {
  if (family == ProxyFamily::Unix) {
    header.source.path = unixPath(at);
    header.destination.path = unixPath(at + kUnixPathBytes);
    return;
  }
  const std::size_t size = family == ProxyFamily::Inet4 ? 4 : 16;
  if (family == ProxyFamily::Unspecified) return;
  std::copy_n(at, size, header.source.address.begin());
  std::copy_n(at + size, size, header.destination.address.begin());
  // The ports follow both addresses, at offsets 8 and 10 for Inet4 and 32 and 34 for Inet6.
  header.source.port = read16(at + 2 * size);
  header.destination.port = read16(at + 2 * size + 2);
}

// Type-length-value fields filling `bytes` exactly; nothing when a length
// runs past the end.
std::optional<std::vector<ProxyTlv>> readTlvs(std::span<const std::uint8_t> bytes) {
  std::vector<ProxyTlv> tlvs;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Type and length take three bytes. With at least that many left, the subtraction in the next
    // check cannot wrap around.
    if (bytes.size() - at < 3) return std::nullopt;
    const std::size_t length = read16(bytes.data() + at + 1);
    if (bytes.size() - at - 3 < length) return std::nullopt;
    const auto* value = bytes.data() + at + 3;
    tlvs.push_back({bytes[at], std::string(value, value + length)});
    // The bytes 05 00 02 61 62 give type 5 with the value "ab" and move `at` by 5.
    at += 3 + length;
  }
  return tlvs;
}

// The checksum TLV, when there is one, against the header with its value
// taken as zero.
bool checksumHolds(std::span<const std::uint8_t> header, std::size_t tlvStart) {
  // Relies on readTlvs having accepted the same bytes, so each length read here stays within the
  // header. The first checksum TLV decides, and a header without one passes.
  std::size_t at = tlvStart;
  while (at + 3 <= header.size()) {
    const std::size_t length = read16(header.data() + at + 1);
    if (header[at] == tlv::kCrc32c) {
      if (length != 4) return false;
      // The sum covers the whole header, fixed bytes and addresses included, and the bytes given
      // are read-only, so the value is zeroed in a copy.
      std::vector<std::uint8_t> zeroed(header.begin(), header.end());
      std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(at + 3), 4, 0);
      return crc32c(zeroed) == read32(header.data() + at + 3);
    }
    at += 3 + length;
  }
  return true;
}

ProxyParseResult readProxyBlock(std::span<const std::uint8_t> header, std::uint8_t familyByte) {
  // 0x11 is Inet4 over a stream, 0x21 Inet6 and 0x31 Unix; transport 0 is accepted only with the
  // unspecified family.
  const std::optional<ProxyFamily> family = familyOf(familyByte >> 4);
  const std::uint8_t transport = familyByte & 0x0F;
  if (!family) return invalid("PROXY v2 header with an unknown address family");
  if (transport > 1 || (transport == 0 && *family != ProxyFamily::Unspecified)) {
    return invalid("PROXY v2 header for something other than a stream");
  }
  const std::size_t block = *addressBytes(*family);
  // The caller passes at least the 16 fixed bytes, so the subtraction cannot wrap around. Whatever
  // the block leaves over is read as TLVs.
  if (header.size() - kFixedBytes < block) return invalid("PROXY v2 header with a short address");
  ProxyParseResult result{ProxyParse::Done, header.size(), {}, {}};
  result.header.family = *family;
  // An unspecified family carries no addresses: the connection's own stand.
  result.header.local = *family == ProxyFamily::Unspecified;
  readAddresses(header.data() + kFixedBytes, *family, result.header);
  std::optional<std::vector<ProxyTlv>> tlvs = readTlvs(header.subspan(kFixedBytes + block));
  if (!tlvs) return invalid("PROXY v2 header with a bad TLV length");
  // An SSL TLV is only tested here and stays stored as raw bytes, so parseSslTlv succeeds later on
  // an SSL TLV taken from an accepted header.
  for (const ProxyTlv& field : *tlvs) {
    if (field.type == tlv::kSsl && !parseSslTlv(field.value)) {
      return invalid("PROXY v2 header with a bad SSL TLV");
    }
  }
  if (!checksumHolds(header, kFixedBytes + block)) {
    return invalid("PROXY v2 header with a wrong checksum");
  }
  result.header.tlvs = std::move(*tlvs);
  return result;
}

void writeAddresses(std::string& out, const ProxyHeader& header) {
  if (header.family == ProxyFamily::Unix) {
    for (const std::string* path : {&header.source.path, &header.destination.path}) {
      // As in sun_path: NUL-padded, and a path of the full 108 bytes has none.
      std::string field = path->substr(0, kUnixPathBytes);
      field.resize(kUnixPathBytes, '\0');
      out += field;
    }
    return;
  }
  if (header.family == ProxyFamily::Unspecified) return;
  const std::size_t size = header.family == ProxyFamily::Inet4 ? 4 : 16;
  out.append(reinterpret_cast<const char*>(header.source.address.data()), size);
  out.append(reinterpret_cast<const char*>(header.destination.address.data()), size);
  put16(out, header.source.port);
  put16(out, header.destination.port);
}

void writeTlv(std::string& out, std::uint8_t type, std::string_view value) {
  out += static_cast<char>(type);
  put16(out, value.size());
  out += value;
}

}  // namespace

ProxyParseResult parseProxyV2(std::span<const std::uint8_t> bytes) {
  // Fewer than 12 bytes are compared as far as they go, so a partial signature waits for more.
  const std::size_t compared = std::min(bytes.size(), kSignature.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared),
                  kSignature.begin())) {
    return invalid("not a PROXY header");
  }
  if (bytes.size() > 12 && (bytes[12] >> 4) != 2) {
    return invalid("PROXY v2 header of an unknown version");
  }
  if (bytes.size() > 12 && (bytes[12] & 0x0F) > 1) {
    return invalid("PROXY v2 header with an unknown command");
  }
  if (bytes.size() < kFixedBytes) return ProxyParseResult{};
  // A length field of 12 makes 28 bytes in all. The limit is checked before waiting, so an
  // oversized header is refused from its first 16 bytes instead of being buffered.
  const std::size_t total = kFixedBytes + read16(bytes.data() + 14);
  if (total > kMaxV2HeaderBytes) return invalid("PROXY v2 header over the size allowed");
  if (bytes.size() < total) return ProxyParseResult{};
  if ((bytes[12] & 0x0F) == 0) {
    // LOCAL: the balancer's own connection (a health check).
    ProxyParseResult result{ProxyParse::Done, total, {}, {}};
    // The result's length includes the skipped block, so the caller still drops it from the
    // stream.
    result.header.local = true;
    return result;
  }
  return readProxyBlock(bytes.first(total), bytes[13]);
}

std::string writeProxyV2(const ProxyHeader& given) {
  const ProxyHeader header = withMappedAddressesAsInet4(given);
  // A local header is written without addresses even if `header` holds some; its TLVs are still
  // written.
  const ProxyFamily family = header.local ? ProxyFamily::Unspecified : header.family;
  std::string body;
  ProxyHeader addresses = header;
  addresses.family = family;
  writeAddresses(body, addresses);
  for (const ProxyTlv& field : header.tlvs) {
    // The length field has 16 bits. A TLV that does not fit is passed over, yet a shorter one
    // after it may still go in: after 12 address bytes, a value of 65521 bytes is left out and one
    // of 65520 fits.
    if (body.size() + 3 + field.value.size() > kMaxLength) continue;
    writeTlv(body, field.type, field.value);
  }
  std::string out(kSignature.begin(), kSignature.end());
  // The high nibble is the version, 2, and the low one the command: 0 for LOCAL, 1 for PROXY.
  out += static_cast<char>(header.local ? 0x20 : 0x21);
  out +=
      static_cast<char>((familyNibble(family) << 4) | (family == ProxyFamily::Unspecified ? 0 : 1));
  put16(out, body.size());
  return out + body;
}

std::optional<ProxySsl> parseSslTlv(std::string_view value) {
  // One byte of client bits and four of verify result come before the sub-TLVs, of which there may
  // be none.
  if (value.size() < 5) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  std::optional<std::vector<ProxyTlv>> subs = readTlvs({bytes + 5, value.size() - 5});
  if (!subs) return std::nullopt;
  return ProxySsl{bytes[0], read32(bytes + 1), std::move(*subs)};
}

// Lays the value out as parseSslTlv reads it: the client byte, the verify result in big-endian
// order, then the sub-TLVs.
std::string sslTlvValue(const ProxySsl& ssl) {
  std::string out(1, static_cast<char>(ssl.client));
  put32(out, ssl.verify);
  for (const ProxyTlv& sub : ssl.subs) writeTlv(out, sub.type, sub.value);
  return out;
}

}  // namespace corvex::wire
