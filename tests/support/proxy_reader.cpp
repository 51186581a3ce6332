/*
 * Decodes a PROXY protocol header, text version 1 or binary version 2, from the start of the
 * received bytes. readSeenHeader picks the reader by the opening bytes; readV2 takes the addresses
 * from fixed offsets and leaves the rest to readTlvs, which also splits the fields nested in the
 * SSL field. An unknown start or an incomplete header gives nothing.
 */
#include "support/proxy_reader.hpp"

#include <arpa/inet.h>

#include <sstream>

namespace corvex::test {

namespace {

// The length is explicit because the fifth byte is NUL; without it the string would end after four
// bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

int byteAt(const std::string& bytes, std::size_t at) {
  // The unsigned cast keeps a byte such as 0xFF at 255 where char is signed, so the shifts in u16
  // work.
  return static_cast<unsigned char>(bytes[at]);
}

int u16(const std::string& bytes, std::size_t at) {
  // Network byte order: 0x01 0xBB gives 1 * 256 + 187 = 443.
  return (byteAt(bytes, at) << 8) | byteAt(bytes, at + 1);
}

std::string addressText(int family, const std::string& bytes, std::size_t at) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data() + at, text, sizeof text);
  return text;
}

std::optional<SeenHeader> readV1(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string::npos) return std::nullopt;
  SeenHeader seen;
  seen.version = 1;
  seen.length = end + 2;
  // Skips "PROXY ", which the caller has checked, so end is at least 6 and the subtraction cannot
  // wrap.
  std::istringstream words(bytes.substr(6, end - 6));
  words >> seen.family;
  if (seen.family == "UNKNOWN") {
    seen.local = true;
    return seen;
  }
  words >> seen.source >> seen.destination >> seen.sourcePort >> seen.destinationPort;
  // A missing word or a port that is not a number has put the stream in a failed state.
  if (!words) return std::nullopt;
  return seen;
}

void readTlvs(const std::string& bytes, std::size_t at, std::size_t end,
              std::map<int, std::string>& into) {
  // A field is one type byte, two length bytes and the value, so a 5-byte value moves at by 8. A
  // value running past end stops the walk but keeps the earlier fields; a repeated type keeps its
  // last value.
  while (at + 3 <= end) {
    const int type = byteAt(bytes, at);
    const std::size_t length = static_cast<std::size_t>(u16(bytes, at + 1));
    if (at + 3 + length > end) return;
    into[type] = bytes.substr(at + 3, length);
    at += 3 + length;
  }
}

std::optional<SeenHeader> readV2(const std::string& bytes) {
  if (bytes.size() < 16) return std::nullopt;
  SeenHeader seen;
  seen.version = 2;
  // The low four bits hold the command: 0x20 is LOCAL and 0x21 is PROXY.
  seen.local = (byteAt(bytes, 12) & 0x0f) == 0;
  const int family = byteAt(bytes, 13) >> 4;
  const std::size_t length = static_cast<std::size_t>(u16(bytes, 14));
  // The length field leaves out the 16 fixed bytes: IPv4 addresses without extra fields give 16 +
  // 12 = 28.
  seen.length = 16 + length;
  if (bytes.size() < seen.length) return std::nullopt;
  // Size of the address block, after which the fields start: 4 + 4 + 2 + 2 = 12 for IPv4, 16 + 16
  // + 2 + 2 = 36 for IPv6, 2 * 108 = 216 for Unix paths.
  std::size_t addresses = 0;
  if (family == 1) {
    seen.family = "INET";
    seen.source = addressText(AF_INET, bytes, 16);
    seen.destination = addressText(AF_INET, bytes, 20);
    seen.sourcePort = u16(bytes, 24);
    seen.destinationPort = u16(bytes, 26);
    addresses = 12;
  } else if (family == 2) {
    seen.family = "INET6";
    seen.source = addressText(AF_INET6, bytes, 16);
    seen.destination = addressText(AF_INET6, bytes, 32);
    seen.sourcePort = u16(bytes, 48);
    seen.destinationPort = u16(bytes, 50);
    addresses = 36;
  } else if (family == 3) {
    seen.family = "UNIX";
    addresses = 216;
  } else {
    seen.family = "UNSPEC";
  }
  if (seen.local) return seen;
  readTlvs(bytes, 16 + addresses, seen.length, seen.tlvs);
  // The value of type 0x20 opens with one byte of client bits and four of verify result, so its
  // sub-fields start at offset 5.
  if (const auto ssl = seen.tlvs.find(0x20); ssl != seen.tlvs.end() && ssl->second.size() >= 5) {
    const std::string& value = ssl->second;
    seen.sslClient = byteAt(value, 0);
    seen.sslVerify = (static_cast<std::uint32_t>(u16(value, 1)) << 16) | u16(value, 3);
    readTlvs(value, 5, value.size(), seen.sslSubs);
  }
  return seen;
}

}  // namespace

std::optional<SeenHeader> readSeenHeader(const std::string& bytes) {
  if (bytes.starts_with("PROXY ")) return readV1(bytes);
  if (bytes.starts_with(kV2Signature)) return readV2(bytes);
  return std::nullopt;
}

}  // namespace corvex::test
