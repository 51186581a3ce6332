// Byte-string helpers: Unicode white space, trimming, case folding, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::text {

/// True for the Unicode white-space code points (tab to carriage return,
/// space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

/// Removes Unicode white space, decoded as UTF-8, from both ends.
std::string_view trimSpace(std::string_view s);
/// Removes Unicode white space from the left end only / the right end only.
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
/// Removes every byte that occurs in `set` from both ends / the right end.
std::string_view trimBytes(std::string_view s, std::string_view set);
std::string_view trimRightBytes(std::string_view s, std::string_view set);

/// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);
/// Lower-cases by the Unicode simple case mapping (ASCII, Latin-1, Latin
/// Extended-A, Greek and Cyrillic); invalid UTF-8 bytes are kept as they are.
std::string unicodeLower(std::string_view s);
/// Case-insensitive equality under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

/// Splits at every occurrence of `sep`; always yields at least one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);
/// Splits at the first `limit - 1` occurrences of `sep`.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, std::size_t limit);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

/// Decodes one UTF-8 sequence at `pos`. Returns the code point and its length;
/// an invalid or truncated sequence yields U+FFFD with length 1.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};
Decoded decodeUtf8(std::string_view s, std::size_t pos);
/// Appends the UTF-8 encoding of `c` (surrogates and out-of-range values
/// become U+FFFD).
void appendUtf8(std::string& out, char32_t c);
/// Appends the two-character escape that quoted texts of every kind share
/// for a double quote, a backslash, a line feed, a carriage return or a tab;
/// false, with nothing appended, for any other character.
bool appendCommonEscape(std::string& out, char32_t c);

}  // namespace corvex::text
