/*
 * Reads and writes the one-line text form of the header. Reading checks the prefix, looks for the
 * line's end within the first 107 bytes, refuses bytes that no header can hold, and only then
 * splits the line into fields and converts them. Until the line's end arrives the answer is
 * NeedMore; nothing is kept between calls, so a caller passes all the bytes again from the first
 * one. Writing turns a mapped IPv6 pair into IPv4 before it picks the protocol word.
 */
#include "wire/proxy_v1.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <vector>

namespace corvex::wire {

namespace {

constexpr std::string_view kPrefix = "PROXY ";

ProxyParseResult invalid(std::string reason) {
  return ProxyParseResult{ProxyParse::Invalid, 0, {}, std::move(reason)};
}

// The fields of a line, split at single spaces (an empty field is kept, and
// makes the line invalid).
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // A space at the very end leaves `at` equal to the line's size, where substr still gives an
  // empty view, so a trailing empty field is counted too.
  for (std::size_t at = 0;;) {
    const std::size_t space = line.find(' ', at);
    out.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) return out;
    at = space + 1;
  }
}

// A port in decimal, 0 to 65535, without a sign or leading zeros.
bool parsePort(std::string_view text, std::uint16_t& port) {
  // At most five digits keep the value under 100000, so a text such as 70000 is left for the check
  // against 65535; "0" passes here and "080" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool parseAddress(std::string_view text, int family, ProxyEndpoint& into) {
  if (text.size() >= 46) return false;
  // inet_pton needs a terminated string, while the view runs on into the next field.
  const std::string copy(text);
  return ::inet_pton(family, copy.c_str(), into.address.data()) == 1;
}

// Where a line that is still arriving can already be refused: a byte no
// header holds, or a line feed without its carriage return.
bool cannotBecomeALine(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
    // A carriage return that is the last byte so far is let through, since its line feed may still
    // come.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') return true;
    if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E)) return true;
  }
  return false;
}

ProxyParseResult parseLine(std::string_view line) {
  const std::vector<std::string_view> parts = fields(line);
  ProxyParseResult result{ProxyParse::Done, line.size() + 2, {}, {}};
  result.header.version = 1;
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") {
    result.header.local = true;  // the rest of the line is not read
    return result;
  }
  if (parts.size() < 2 || (parts[1] != "TCP4" && parts[1] != "TCP6")) {
    return invalid("PROXY v1 header with an unknown protocol");
  }
  // The six parts are PROXY, the protocol, two addresses and two ports. A doubled space adds an
  // empty part and so fails here.
  if (parts.size() != 6) return invalid("PROXY v1 header without its four fields");
  const bool v4 = parts[1] == "TCP4";
  ProxyHeader& header = result.header;
  header.family = v4 ? ProxyFamily::Inet4 : ProxyFamily::Inet6;
  const int family = v4 ? AF_INET : AF_INET6;
  if (!parseAddress(parts[2], family, header.source) ||
      !parseAddress(parts[3], family, header.destination)) {
    return invalid("PROXY v1 header with a bad address");
  }
  if (!parsePort(parts[4], header.source.port) || !parsePort(parts[5], header.destination.port)) {
    return invalid("PROXY v1 header with a bad port");
  }
  return result;
}

std::string addressText(const ProxyEndpoint& endpoint, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, endpoint.address.data(), text, sizeof text);
  return text;
}

}  // namespace

ProxyParseResult parseProxyV1(std::string_view bytes) {
  // Both sides are cut to the shorter length, so "PRO" passes and waits for more while "PRX" is
  // refused at once.
  if (bytes.substr(0, kPrefix.size()) != kPrefix.substr(0, bytes.size())) {
    return invalid("not a PROXY header");
  }
  // Only the line is looked at: what follows it is the client's.
  const std::string_view window = bytes.substr(0, kMaxV1HeaderBytes);
  const std::size_t end = window.find("\r\n");
  const std::size_t lineBytes = end == std::string_view::npos ? window.size() : end + 2;
  if (cannotBecomeALine(window.substr(0, lineBytes))) {
    return invalid("PROXY v1 header with a bad byte");
  }
  if (end == std::string_view::npos) {
    // The window is full and holds no line end, so further bytes could not help; a line of exactly
    // 107 bytes with its \r\n has been found by now.
    if (bytes.size() >= kMaxV1HeaderBytes) return invalid("PROXY v1 header over 107 bytes");
    return ProxyParseResult{};
  }
  return parseLine(window.substr(0, end));
}

std::string writeProxyV1(const ProxyHeader& given) {
  const ProxyHeader header = withMappedAddressesAsInet4(given);
  if (header.local ||
      (header.family != ProxyFamily::Inet4 && header.family != ProxyFamily::Inet6)) {
    return "PROXY UNKNOWN\r\n";
  }
  const bool v4 = header.family == ProxyFamily::Inet4;
  const int family = v4 ? AF_INET : AF_INET6;
  return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + addressText(header.source, family) +
         " " + addressText(header.destination, family) + " " + std::to_string(header.source.port) +
         " " + std::to_string(header.destination.port) + "\r\n";
}

}  // namespace corvex::wire
