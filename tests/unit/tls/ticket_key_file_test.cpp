// The ticket key file: keys one a line in base64, and the lines it refuses.
#include "tls/ticket_key_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex::tls {
namespace {

// base64 of `size` bytes, the first one `first`, every other one its index:
// keys whose names differ by their first byte.
std::string encodedKey(unsigned char first, std::size_t size = config::kTicketKeySize) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i == 0 ? first : i);
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    unsigned bits = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) bits |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += left > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

TEST(ParseTicketKeys, KeysInFileOrderWithTheirParts) {
  const std::string text = "\n  " + encodedKey(7) + "\t\r\n\n" + encodedKey(9) + "\n" +
                           encodedKey(8);  // the last line without its newline
  auto keys = parseTicketKeys(text);
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].name[0], 7);
  EXPECT_EQ((*keys)[1].name[0], 9);
  EXPECT_EQ((*keys)[2].name[0], 8);
  // Name, MAC key and cipher key are the 16, 32 and 32 bytes in turn.
  EXPECT_EQ((*keys)[0].name[15], 15);
  EXPECT_EQ((*keys)[0].macKey[0], 16);
  EXPECT_EQ((*keys)[0].cipherKey[0], 48);
  EXPECT_EQ((*keys)[0].cipherKey[31], 79);
  EXPECT_EQ(ticketKeyFromBytes(ticketKeyBytes((*keys)[1])), (*keys)[1]);
}

TEST(ParseTicketKeys, RefusedFilesNameTheLine) {
  const std::string good = encodedKey(1) + "\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "holds no key"},
      {"\n \n\r\n", "holds no key"},
      {good + "\n" + "not*base64\n", "line 3: not a key in base64"},
      // A key that openssl wrapped at 64 columns is two bad lines.
      {encodedKey(1).substr(0, 64) + "\n" + encodedKey(1).substr(64) + "\n",
       "line 1: a key is 80 bytes, this one 48"},
      {good + encodedKey(2, 48) + "\n", "line 2: a key is 80 bytes, this one 48"},
      {encodedKey(2).substr(0, 107) + "\n", "line 1: not a key in base64"},
      {encodedKey(1) + " " + encodedKey(2) + "\n", "line 1: not a key in base64"},
      {good + "\n" + encodedKey(2) + "\n" + good, "line 4: the same key name as line 1"},
  };
  for (const auto& c : cases) {
    auto keys = parseTicketKeys(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvex::tls
