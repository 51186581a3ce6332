/*
 * Turns a block's text into 16 bytes and a count of leading bits, then tests addresses by
 * comparing just those bits. Parsing and testing both go through mappedBytes, so IPv4 and IPv6
 * share one 128-bit layout and need no separate comparison.
 */
#include "tunnel/address_block.hpp"

#include <charconv>
#include <string>

namespace corvex::tunnel {

namespace {

// IPv4 as its IPv4-mapped IPv6 form, so that one comparison serves both.
std::array<std::uint8_t, 16> mappedBytes(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

constexpr int kMappedPrefixBits = 96;

}  // namespace

Result<AddressBlock> parseAddressBlock(std::string_view text) {
  const std::size_t slash = text.find('/');
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return Error{"not an address or address block: \"" + std::string(text) + "\""};
  const int widest = address.is_v4() ? 32 : 128;
  int prefix = widest;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, failed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // A minus sign gets through from_chars, hence the test for a negative prefix; the test of end
    // refuses trailing text such as "24x".
    if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size() ||
        prefix < 0 || prefix > widest) {
      return Error{"not a prefix length from 0 to " + std::to_string(widest) + ": \"" +
                   std::string(text) + "\""};
    }
  }
  return AddressBlock{mappedBytes(address), address.is_v4() ? kMappedPrefixBits + prefix : prefix};
}

bool blockContains(const AddressBlock& block, const asio::ip::address& address) {
  const std::array<std::uint8_t, 16> bytes = mappedBytes(address);
  int bits = block.prefixBits;
  // A prefix of 116 bits compares 14 whole bytes, then 4 bits under the mask 0xf0. Zero bits match
  // every address, and the parser's limit of 128 keeps i below 16.
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (block.bytes[i] & mask)) return false;
  }
  return true;
}

bool anyBlockContains(const std::vector<AddressBlock>& blocks, const asio::ip::address& address) {
  for (const AddressBlock& block : blocks) {
    if (blockContains(block, address)) return true;
  }
  return false;
}

}  // namespace corvex::tunnel
