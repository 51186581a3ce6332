#include "core/json_string.hpp"

#include "core/text.hpp"

namespace corvex {

namespace {

void appendUnicodeEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string encodeJsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Decoded d = text::decodeUtf8(text, pos);
    const char32_t c = d.codePoint;
    pos += d.length;
    if (!d.valid) {
      out += "\\ufffd";
      continue;
    }
    if (text::appendCommonEscape(out, c)) continue;
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      appendUnicodeEscape(out, c);
    } else {
      text::appendUtf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace corvex
