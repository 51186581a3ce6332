// Fuzz target: the PROXY header reader, on the first bytes of a connection.
// Properties: a header is found only whole (every shorter prefix asks for
// more, and the header alone reads the same), and what the writers make of a
// header reads back as that header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "wire/proxy_header.hpp"
#include "wire/proxy_v1.hpp"
#include "wire/proxy_v2.hpp"

namespace {

using namespace corvex;
using namespace corvex::wire;

ProxyParseResult parse(std::span<const std::uint8_t> bytes) { return parseProxyHeader(bytes); }

ProxyParseResult parse(const std::string& text) {
  return parseProxyHeader({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void checkFoundWhole(std::span<const std::uint8_t> input, const ProxyParseResult& found) {
  const std::string detail(fuzz::asText(input.data(), input.size()));
  FUZZ_CHECK(found.length > 0 && found.length <= input.size(), detail);
  FUZZ_CHECK(parse(input.first(found.length - 1)).state == ProxyParse::NeedMore, detail);
  FUZZ_CHECK(parse(input.first(found.length / 2)).state == ProxyParse::NeedMore, detail);
  const ProxyParseResult alone = parse(input.first(found.length));
  FUZZ_CHECK(alone.state == ProxyParse::Done && alone.header == found.header, detail);
}

void checkWritersReadBack(ProxyHeader header, const std::string& detail) {
  if (header.local) return;
  // The writers leave out no field a reader keeps, except a checksum, which
  // would cover the old bytes.
  std::erase_if(header.tlvs, [](const ProxyTlv& t) { return t.type == tlv::kCrc32c; });
  header.version = 2;
  const std::string v2 = writeProxyV2(header);
  const ProxyParseResult back = parse(v2);
  if (v2.size() <= kMaxV2HeaderBytes) {
    FUZZ_CHECK(back.state == ProxyParse::Done && back.length == v2.size(), detail);
    const ProxyHeader expected = withMappedAddressesAsInet4(header);
    FUZZ_CHECK(back.header == expected, detail);
  }
  if (header.family == ProxyFamily::Inet4 || header.family == ProxyFamily::Inet6) {
    const ProxyParseResult v1 = parse(writeProxyV1(header));
    FUZZ_CHECK(v1.state == ProxyParse::Done, detail);
    FUZZ_CHECK(v1.header.source == withMappedAddressesAsInet4(header).source, detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ProxyParseResult found = parse(input);
  if (found.state == ProxyParse::NeedMore) {
    FUZZ_CHECK(size < kMaxV2HeaderBytes, fuzz::asText(data, size));
    return 0;
  }
  if (found.state == ProxyParse::Invalid) {
    FUZZ_CHECK(!found.reason.empty(), fuzz::asText(data, size));
    return 0;
  }
  checkFoundWhole(input, found);
  checkWritersReadBack(found.header, std::string(fuzz::asText(data, size)));
  return 0;
}
