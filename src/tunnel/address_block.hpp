// Address blocks ("192.0.2.0/24", "2001:db8::/32", or one address) and
// whether an address lies in one: which sources may speak for others.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvex::tunnel {

struct AddressBlock {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 blocks as IPv4-mapped IPv6
  int prefixBits = 0;                    // of the 128 bits
  bool operator==(const AddressBlock&) const = default;
};

/// An address, or an address with "/" and a prefix length (at most 32 for
/// IPv4, 128 for IPv6). Bits beyond the prefix are ignored, as routers do.
Result<AddressBlock> parseAddressBlock(std::string_view text);

/// True when `address` lies in `block`; an IPv4-mapped IPv6 address (a
/// client of a dual-stack listener) counts as the IPv4 address it carries.
bool blockContains(const AddressBlock& block, const asio::ip::address& address);

/// True when `address` lies in any of `blocks`.
bool anyBlockContains(const std::vector<AddressBlock>& blocks, const asio::ip::address& address);

}  // namespace corvex::tunnel
