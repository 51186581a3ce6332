// Fuzz target: the ticket key file's parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tls/ticket_key_file.hpp"

// Feeds arbitrary text to the ticket key parser and holds the outcome to a few rules. A refusal
// must carry a message; a success must give at least one key, and each key must survive the trip
// to bytes and back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvex;
  const std::string_view text = fuzz::asText(data, size);
  const auto keys = tls::parseTicketKeys(text);
  if (!keys) {
    FUZZ_CHECK(!keys.error().text.empty(), "an error without a text");
    return 0;
  }
  FUZZ_CHECK(!keys->empty(), "a file read as no key at all");
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string bytes = tls::ticketKeyBytes((*keys)[i]);
    FUZZ_CHECK(bytes.size() == config::kTicketKeySize, "a key of the wrong size");
    FUZZ_CHECK(tls::ticketKeyFromBytes(bytes) == (*keys)[i], "a key that does not come back");
    // Looking only at earlier keys still covers each pair once: three keys give (0,1), (0,2) and
    // (1,2).
    for (std::size_t j = 0; j < i; ++j) {
      FUZZ_CHECK((*keys)[j].name != (*keys)[i].name, "two keys of one name");
    }
  }
  return 0;
}
