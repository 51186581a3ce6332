// Address texts for listening and dialling, and the dial time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::tunnel {

/// The text handed to listen and dial: "[address]:port" when the address
/// holds a ":", otherwise "address:port". Nothing is trimmed or checked, so
/// an empty address gives ":port" and "[::1]" gives "[[::1]]:port".
std::string addressText(std::string_view address, std::int32_t port);

/// A limit of `seconds` (dial-timeout, handshake-timeout). Zero means no
/// limit of the dial's own; a negative value lies in the past, so every dial
/// fails.
std::chrono::nanoseconds dialTimeout(std::int32_t seconds);

/// Host and port taken apart from an address text.
struct HostPort {
  std::string host;  // without brackets; empty means every local address
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

/// Splits "host:port" or "[host]:port". Fails when the port is missing, not
/// decimal or outside 0-65535, when an unbracketed host holds a ":", or when
/// brackets appear anywhere but around the whole host.
Result<HostPort> splitAddressText(std::string_view text);

}  // namespace corvex::tunnel
