// JSON string literals: the escapes, and what becomes of invalid UTF-8.
#include "core/json_string.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

struct EscapeCase {
  std::string text;
  std::string json;
};

TEST(EncodeString, EscapesByTheFileRules) {
  const EscapeCase cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // valid UTF-8 unchanged
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJsonString(c.text), c.json) << c.json;
}

}  // namespace
}  // namespace corvex
