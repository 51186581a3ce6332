// The session ticket key file: keys in base64, one a line, read without I/O.
#include "tls/ticket_key_file.hpp"

#include <cstring>
#include <string>

#include "core/text.hpp"
#include "tls/pem.hpp"

namespace corvex::tls {

namespace {

Error lineError(std::size_t line, const std::string& reason) {
  return Error{"line " + std::to_string(line) + ": " + reason};
}

}  // namespace

// Nothing is returned in part: the first bad line drops the keys gathered so far. A successful
// result holds at least one key, as TicketKeyStore requires.
Result<std::vector<config::TicketKey>> parseTicketKeys(std::string_view text) {
  std::vector<config::TicketKey> keys;
  std::vector<std::size_t> lines;  // the line of each key, for a repeated name
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text::trimSpace(text.substr(0, end));
    // Without the npos case, `end + 1` would wrap to 0 and the last line would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // decodeBase64 skips white space, so two runs split by a blank would decode as one key; such a
    // line is refused first.
    const std::optional<std::string> bytes =
        line.find_first_of(" \t") == std::string_view::npos ? decodeBase64(line) : std::nullopt;
    if (!bytes) return lineError(number, "not a key in base64");
    // ticketKeyFromBytes copies without a length check and relies on this one.
    if (bytes->size() != config::kTicketKeySize) {
      return lineError(number, "a key is " + std::to_string(config::kTicketKeySize) +
                                   " bytes, this one " + std::to_string(bytes->size()));
    }
    config::TicketKey key = ticketKeyFromBytes(*bytes);
    // TicketKeyStore::find returns the first key of a name, so a second one would never be
    // reached.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].name == key.name) {
        return lineError(number, "the same key name as line " + std::to_string(lines[i]));
      }
    }
    keys.push_back(key);
    lines.push_back(number);
  }
  if (keys.empty()) return Error{"holds no key"};
  return keys;
}

// `bytes` must cover all three parts. Each `take` moves `at` on by the size of the part filled, so
// the order of the calls is the file's layout.
config::TicketKey ticketKeyFromBytes(std::string_view bytes) {
  config::TicketKey key;
  const char* at = bytes.data();
  const auto take = [&at](auto& part) {
    std::memcpy(part.data(), at, part.size());
    at += part.size();
  };
  take(key.name);
  take(key.macKey);
  take(key.cipherKey);
  return key;
}

std::string ticketKeyBytes(const config::TicketKey& key) {
  std::string bytes;
  bytes.reserve(config::kTicketKeySize);
  const auto put = [&bytes](const auto& part) {
    bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
  };
  put(key.name);
  put(key.macKey);
  put(key.cipherKey);
  return bytes;
}

}  // namespace corvex::tls
