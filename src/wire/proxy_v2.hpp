// Version 2 of the PROXY header: a binary signature, command, family and
// length, the two addresses, then type-length-value fields (TLVs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/proxy_header.hpp"

namespace corvex::wire {

/// Reads a version 2 header at the start of `bytes` (which start with
/// "\r"), as parseProxyHeader does. A LOCAL header's address block and TLVs
/// are skipped unread, as the protocol asks.
ProxyParseResult parseProxyV2(std::span<const std::uint8_t> bytes);

/// A version 2 header with the TLVs of `header` in order (those that would
/// take the header over the protocol's 64 KiB are left out); an IPv4-mapped
/// IPv6 pair is written as IPv4.
std::string writeProxyV2(const ProxyHeader& header);

/// The parts of an SSL TLV's value: the client bits, the verify result (0:
/// the client's certificate was verified, or none was asked for) and its
/// sub-TLVs.
struct ProxySsl {
  std::uint8_t client = 0;
  std::uint32_t verify = 0;
  std::vector<ProxyTlv> subs;
  bool operator==(const ProxySsl&) const = default;
};

/// The parts of an SSL TLV's value; nothing when it is malformed.
std::optional<ProxySsl> parseSslTlv(std::string_view value);

/// The value of an SSL TLV.
std::string sslTlvValue(const ProxySsl& ssl);

}  // namespace corvex::wire
