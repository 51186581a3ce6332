/*
 * Hands the first bytes of a connection to the version 1 or version 2 reader by their first byte
 * alone; each reader then checks the rest of its own prefix. It also holds the IPv4-mapped rewrite
 * that both writers run before they look at the family.
 */
#include "wire/proxy_header.hpp"

#include <algorithm>
#include <string_view>

#include "wire/proxy_v1.hpp"
#include "wire/proxy_v2.hpp"

namespace corvex::wire {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isMapped(const ProxyEndpoint& endpoint) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin());
}

void unmap(ProxyEndpoint& endpoint) {
  std::array<std::uint8_t, 16> v4{};
  std::copy_n(endpoint.address.begin() + 12, 4, v4.begin());
  endpoint.address = v4;
}

}  // namespace

ProxyParseResult parseProxyHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ProxyParseResult{};
  // Version 1 starts with "PROXY", version 2 with "\r\n\r\n": the first byte
  // tells them apart.
  if (bytes[0] == 'P') {
    return parseProxyV1(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (bytes[0] == '\r') return parseProxyV2(bytes);
  return ProxyParseResult{ProxyParse::Invalid, 0, {}, "not a PROXY header"};
}

ProxyHeader withMappedAddressesAsInet4(ProxyHeader header) {
  // Both ends must be mapped, because a header has one family for its two addresses.
  if (header.family != ProxyFamily::Inet6 || !isMapped(header.source) ||
      !isMapped(header.destination)) {
    return header;
  }
  header.family = ProxyFamily::Inet4;
  unmap(header.source);
  unmap(header.destination);
  return header;
}

}  // namespace corvex::wire
