// Fuzz target: the ClientHello reader, on the first bytes of a connection.
// Properties: a refusal is final (more bytes do not undo it), a hello found
// stays found with more bytes and shorter prefixes only ask for more or find
// the same, and a name found is one a backend table can hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "wire/client_hello.hpp"

namespace {

using namespace corvex;
using namespace corvex::wire;

bool same(const HelloResult& a, const HelloResult& b) {
  return a.state == b.state && a.serverName == b.serverName && a.alpn == b.alpn;
}

HelloResult withByteAfter(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> longer(input.begin(), input.end());
  longer.push_back(0x16);
  return parseClientHello(longer);
}

void checkName(const HelloResult& found, const std::string& detail) {
  const std::string& name = found.serverName;
  FUZZ_CHECK(name.size() <= 255, detail);
  FUZZ_CHECK(std::all_of(name.begin(), name.end(),
                         [](char c) { return c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'); }),
             detail);
  for (const std::string& protocol : found.alpn) FUZZ_CHECK(!protocol.empty(), detail);
}

void checkPrefixes(std::span<const std::uint8_t> input, const HelloResult& found,
                   const std::string& detail) {
  for (const std::size_t size : {input.size() - 1, input.size() / 2, std::size_t{5}}) {
    if (size >= input.size()) continue;
    const HelloResult prefix = parseClientHello(input.first(size));
    FUZZ_CHECK(prefix.state == HelloParse::NeedMore || same(prefix, found), detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string detail(fuzz::asText(data, std::min<std::size_t>(size, 64)));
  const HelloResult found = parseClientHello(input);
  switch (found.state) {
    case HelloParse::NeedMore:
      FUZZ_CHECK(size < kMaxClientHelloStreamBytes, detail);
      FUZZ_CHECK(found.serverName.empty() && found.alpn.empty(), detail);
      return 0;
    case HelloParse::Invalid:
      FUZZ_CHECK(!found.reason.empty(), detail);
      FUZZ_CHECK(withByteAfter(input).state == HelloParse::Invalid, detail);
      return 0;
    case HelloParse::Done:
      checkName(found, detail);
      checkPrefixes(input, found, detail);
      FUZZ_CHECK(same(withByteAfter(input), found), detail);
      return 0;
  }
  return 0;
}
