/*
 * Takes the server name and the ALPN protocols out of a TLS ClientHello. parseClientHello gets the
 * handshake message from readClientHelloMessage, readBody walks its fields in wire order, and
 * readExtensions passes the two extensions of interest to their own readers. These fill one shared
 * HelloResult, and the first problem found ends the parse with its reason. Lengths have to fit
 * their surroundings, because one wrong length would shift every field read after it.
 */
#include "wire/client_hello.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "wire/handshake_records.hpp"
#include "wire/tls_reader.hpp"

namespace corvex::wire {

namespace {

constexpr std::uint32_t kServerNameExtension = 0x0000;
constexpr std::uint32_t kAlpnExtension = 0x0010;
constexpr std::uint32_t kHostName = 0;
constexpr std::size_t kMaxSessionIdBytes = 32;
constexpr std::size_t kMaxHostNameBytes = 255;

// Each step gives what is wrong, or nothing.
using Problem = std::optional<std::string>;

HelloResult invalid(std::string reason) {
  return HelloResult{HelloParse::Invalid, {}, {}, std::move(reason)};
}

// Copies the bytes, so a result does not point into the caller's buffer.
std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A vector that must fill the rest of `reader` and hold something.
std::optional<std::span<const std::uint8_t>> soleList(TlsReader& reader, std::size_t width) {
  auto list = reader.vector(width);
  // With width 2, the bytes 00 03 02 68 32 give the three-byte list 02 68 32. Were the length 00
  // 02, one byte would be left over and the list refused.
  if (!list || !reader.empty() || list->empty()) return std::nullopt;
  return list;
}

// Printable ASCII only: names are A-labels, and this one goes to logs and
// backend tables.
Problem hostNameProblem(std::span<const std::uint8_t> name) {
  if (name.empty()) return "empty server name";
  if (name.size() > kMaxHostNameBytes) return "server name longer than 255 bytes";
  // The bounds leave out the space (0x20) and DEL (0x7F) as well as control characters, so a name
  // cannot break a log line in two.
  const bool printable =
      std::all_of(name.begin(), name.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7F; });
  if (!printable) return "server name with a byte that is not printable ASCII";
  return std::nullopt;
}

std::string lowerCase(std::span<const std::uint8_t> name) {
  std::string out = text(name);
  // Changes only A to Z, whatever the locale: 'A' is 65, and 65 + 32 = 97 is 'a'. dialPlan expects
  // names in lower case.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The host_name entry of the server name list; other name types are skipped.
Problem readServerName(std::span<const std::uint8_t> data, HelloResult& hello) {
  TlsReader extension(data);
  const auto list = soleList(extension, 2);
  if (!list) return "server name list length does not fit";
  TlsReader entries(*list);
  while (!entries.empty()) {
    const auto type = entries.number(1);
    const auto name = entries.vector(2);
    if (!type || !name) return "server name entry length does not fit";
    if (*type != kHostName) continue;
    // An empty string can stand for "none yet" because hostNameProblem refuses empty names before
    // one is stored.
    if (!hello.serverName.empty()) return "two host names in server_name";
    if (auto problem = hostNameProblem(*name)) return problem;
    hello.serverName = lowerCase(*name);
  }
  return std::nullopt;
}

Problem readAlpn(std::span<const std::uint8_t> data, HelloResult& hello) {
  TlsReader extension(data);
  const auto list = soleList(extension, 2);
  if (!list) return "ALPN list length does not fit";
  TlsReader protocols(*list);
  while (!protocols.empty()) {
    const auto protocol = protocols.vector(1);
    if (!protocol) return "ALPN protocol length does not fit";
    if (protocol->empty()) return "empty ALPN protocol";
    hello.alpn.push_back(text(*protocol));
  }
  return std::nullopt;
}

// The extensions block; unknown types, GREASE among them, are skipped.
Problem readExtensions(std::span<const std::uint8_t> block, HelloResult& hello) {
  TlsReader extensions(block);
  bool seenServerName = false;
  bool seenAlpn = false;
  while (!extensions.empty()) {
    const auto type = extensions.number(2);
    const auto data = extensions.vector(2);
    if (!type || !data) return "extension length does not fit";
    Problem problem;
    if (*type == kServerNameExtension) {
      // exchange returns the old flag while setting it: false the first time, true for a repeat.
      // The flag is needed because an extension holding only other name types leaves serverName
      // empty.
      if (std::exchange(seenServerName, true)) return "two server_name extensions";
      problem = readServerName(*data, hello);
    } else if (*type == kAlpnExtension) {
      if (std::exchange(seenAlpn, true)) return "two ALPN extensions";
      problem = readAlpn(*data, hello);
    }
    if (problem) return problem;
  }
  return std::nullopt;
}

// The hello's body: version, random, session id, cipher suites, compression
// methods, then extensions, which hellos from before TLS 1.2 may leave out.
Problem readBody(std::span<const std::uint8_t> body, HelloResult& hello) {
  TlsReader reader(body);
  if (!reader.take(2 + 32)) return "ClientHello shorter than its version and random";
  const auto sessionId = reader.vector(1);
  if (!sessionId || sessionId->size() > kMaxSessionIdBytes) return "session id length does not fit";
  const auto suites = reader.vector(2);
  // Each suite takes two bytes, so an odd length cannot be a whole list.
  if (!suites || suites->empty() || suites->size() % 2 != 0) {
    return "cipher suites length does not fit";
  }
  const auto compression = reader.vector(1);
  if (!compression || compression->empty()) return "compression methods length does not fit";
  // Ending here is valid and leaves the name and protocols empty. An extensions block that is
  // present with length 0 passes too, unlike the lists soleList reads.
  if (reader.empty()) return std::nullopt;
  const auto extensions = reader.vector(2);
  if (!extensions || !reader.empty()) return "extensions length does not fit";
  return readExtensions(*extensions, hello);
}

}  // namespace

HelloResult parseClientHello(std::span<const std::uint8_t> bytes) {
  HandshakeMessage message = readClientHelloMessage(bytes);
  if (message.state == HelloParse::Invalid) return invalid(std::move(message.reason));
  if (message.state == HelloParse::NeedMore) return HelloResult{};
  HelloResult hello{HelloParse::Done, {}, {}, {}};
  // A problem drops what `hello` already holds: a good server name followed by a bad ALPN list
  // gives an Invalid result without the name.
  if (auto problem = readBody(message.body, hello)) return invalid(std::move(*problem));
  return hello;
}

}  // namespace corvex::wire
