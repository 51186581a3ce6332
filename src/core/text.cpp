// Byte-string helpers: Unicode white space, trimming, case folding, UTF-8.
#include "core/text.hpp"

namespace corvex::text {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `pos` must be below s.size(). Each failure returns length 1, so a caller that adds the length
// always moves forward and retries at the next byte.
Decoded decodeUtf8(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so these fall
  // through to the error case. For C3 A9 the lead byte gives 3, and the loop makes (3 << 6) | 0x29
  // = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
  if (pos + length > s.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a three-byte sequence
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, length, true};
}

// On false nothing has been written, so the caller can go on to its own escapes.
bool appendCommonEscape(std::string& out, char32_t c) {
  char escaped = 0;
  switch (c) {
    case '"':
    case '\\':
      escaped = static_cast<char>(c);
      break;
    case '\n':
      escaped = 'n';
      break;
    case '\r':
      escaped = 'r';
      break;
    case '\t':
      escaped = 't';
      break;
    default:
      return false;
  }
  out += '\\';
  out += escaped;
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Start of the UTF-8 sequence that ends at `end` (exclusive), or end - 1 when
// the bytes before it do not form a valid sequence.
std::size_t lastSequenceStart(std::string_view s, std::size_t end) {
  // Needs `end` to be at least 1. Steps back over at most three continuation bytes to a possible
  // lead byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Decoded d = decodeUtf8(s, start);
  // The sequence must end exactly at `end`. For 'A' followed by a stray 80, decoding from 'A'
  // covers one byte only, so the stray byte is returned on its own.
  return (d.valid && start + d.length == end) ? start : end - 1;
}

}  // namespace

// Stops at the first undecodable byte, which stays in the result. The result is a view into `s`,
// so it lives no longer than the caller's text.
std::string_view trimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decodeUtf8(s, pos);
    if (!d.valid || !isUnicodeSpace(d.codePoint)) break;
    pos += d.length;
  }
  return s.substr(pos);
}

std::string_view trimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = lastSequenceStart(s, end);
    const Decoded d = decodeUtf8(s, start);
    if (!d.valid || !isUnicodeSpace(d.codePoint)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

// `set` is a set of single bytes, not characters, so a multi-byte character in it would match byte
// by byte.
std::string_view trimBytes(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return s.substr(s.size());
  return trimRightBytes(s.substr(first), set);
}

std::string_view trimRightBytes(std::string_view s, std::string_view set) {
  const std::size_t last = s.find_last_not_of(set);
  return last == std::string_view::npos ? s.substr(0, 0) : s.substr(0, last + 1);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

char32_t simpleLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  // Must come before the pair rule below, which would turn 0x130 into 0x131, the dotless i.
  if (c == 0x130) return 'i';
  if (c >= 0x100 && c <= 0x137) return c | 1;  // pairs: upper even, lower odd
  // Here the pairs are reversed, with upper case odd: 0x139 becomes 0x13A, while even values are
  // already lower case.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  // 0x3A2 is an unassigned gap; shifting it would land on 0x3C2, the final sigma.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x212A) return 'k';   // Kelvin sign
  if (c == 0x212B) return 0xE5;  // Angstrom sign
  return c;
}

// Folding for comparisons: lower case, plus the few code points whose fold
// orbit reaches an ASCII letter without a lower-case mapping to it.
char32_t simpleFold(char32_t c) {
  // Lowering first covers the Kelvin sign, which becomes 'k'; long s passes through it unchanged
  // and needs the extra test.
  c = simpleLower(c);
  if (c == 0x17F) return 's';  // long s
  return c;
}

// Undecodable bytes are copied as they are, so two texts with different bad bytes still compare as
// different. The result can differ in length from the input.
template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decodeUtf8(s, pos);
    if (d.valid) {
      appendUtf8(out, map(d.codePoint));
    } else {
      out.push_back(s[pos]);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

std::string unicodeLower(std::string_view s) { return mapCodePoints(s, simpleLower); }

// Lengths can't be compared up front as a shortcut: the three-byte Kelvin sign equals the one-byte
// k.
bool equalFold(std::string_view a, std::string_view b) {
  return mapCodePoints(a, simpleFold) == mapCodePoints(b, simpleFold);
}

// Returns at least one piece, and the last one keeps any further separators: a,b,c with limit 2
// gives a and b,c. Limits 0 and 1 both return the whole text.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, std::size_t limit) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (pieces.size() + 1 < limit) {
    const std::size_t at = s.find(sep, start);
    // An empty separator is found at `start` without advancing, so the loop would add empty pieces
    // up to the limit.
    if (at == std::string_view::npos || sep.empty()) break;
    pieces.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.emplace_back(s.substr(start));
  return pieces;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // The largest size_t serves as no limit.
  return splitN(s, sep, static_cast<std::size_t>(-1));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr shortens the count when `s` is shorter than the prefix, so no size check is needed.
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // `s`.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace corvex::text
