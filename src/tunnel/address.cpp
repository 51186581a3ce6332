// Address texts for listening and dialling, and the dial time limit.
#include "tunnel/address.hpp"

namespace corvex::tunnel {

std::string addressText(std::string_view address, std::int32_t port) {
  const std::string portText = std::to_string(port);
  // Brackets keep the port's colon apart from those in the address: "::1" with port 443 becomes
  // "[::1]:443", which splitAddressText takes apart again.
  if (address.find(':') != std::string_view::npos) {
    return "[" + std::string(address) + "]:" + portText;
  }
  return std::string(address) + ":" + portText;
}

std::chrono::nanoseconds dialTimeout(std::int32_t seconds) { return std::chrono::seconds(seconds); }

namespace {

Error addressError(std::string_view text, std::string_view why) {
  return Error{"address " + std::string(text) + ": " + std::string(why)};
}

// Only plain decimal digits: a service name or a sign would let the
// resolver pick a port the configuration never named.
Result<std::uint16_t> parsePort(std::string_view text, std::string_view portText) {
  if (portText.empty()) return addressError(text, "missing port");
  std::uint32_t value = 0;
  for (const char c : portText) {
    if (c < '0' || c > '9') return addressError(text, "invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never goes past 655359 and a long run of digits cannot
    // wrap round. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return addressError(text, "invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<HostPort> splitAddressText(std::string_view text) {
  // The last colon, because a bracketed host has colons of its own: "[::1]:443" splits into
  // "[::1]" and "443".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addressError(text, "missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails here too, so the host has at least two characters when both ends are cut
    // off below.
    if (host.back() != ']') return addressError(text, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addressError(text, "unexpected bracket in address");
    }
  } else {
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addressError(text, "unexpected bracket in address");
    }
    // Without brackets "::1:443" could be one address or a host and a port, so it is refused
    // rather than guessed at.
    if (host.find(':') != std::string_view::npos) return addressError(text, "too many colons");
  }
  auto port = parsePort(text, portText);
  if (!port) return port.error();
  return HostPort{std::string(host), *port};
}

}  // namespace corvex::tunnel
