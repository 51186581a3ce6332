// The printf-style formatter behind every console message.
#include "core/format.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace corvex {

namespace {

std::string naturalForm(const FormatArg& arg) {
  return arg.isText() ? arg.text() : std::to_string(arg.number());
}

// Keeps the mistake and its value readable in the output: %d given the text abc becomes %!d(abc).
std::string wrongKind(char verb, const FormatArg& arg) {
  return std::string("%!") + verb + "(" + naturalForm(arg) + ")";
}

std::string fillOne(char verb, const FormatArg& arg) {
  switch (verb) {
    case 's':
      return arg.isText() ? arg.text() : wrongKind(verb, arg);
    case 'd':
      return arg.isText() ? wrongKind(verb, arg) : std::to_string(arg.number());
    case 'v':
      return naturalForm(arg);
    case 'q':
      return arg.isText() ? quoteText(arg.text()) : wrongKind(verb, arg);
    case 'c': {
      if (arg.isText()) return wrongKind(verb, arg);
      std::string out;
      // Codes that aren't characters, such as surrogates or anything above 0x10FFFF, come out as
      // U+FFFD, because appendUtf8 replaces them.
      text::appendUtf8(out, static_cast<char32_t>(arg.number()));
      return out;
    }
    default:
      // An unknown verb still uses up its argument, so later placeholders stay lined up: %x with 5
      // gives %!x(5).
      return wrongKind(verb, arg);
  }
}

// The letter of a control character's short escape (\a, \b, \f, \v), or 0.
char namedEscape(char32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Characters that print as nothing or as a blank indistinguishable from a
// space: C1 controls, the non-ASCII spaces and the common format characters.
// Quoting them as \uXXXX shows the user what was actually typed.
bool isInvisible(char32_t c) {
  if (c >= 0x80 && c <= 0x9F) return true;
  // isUnicodeSpace also accepts the ASCII space, so the lower bound keeps ordinary blanks
  // unescaped.
  if (c >= 0x80 && text::isUnicodeSpace(c)) return true;
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

// Arguments are taken strictly left to right, one for each verb except %%, and surplus arguments
// are ignored.
std::string formatText(std::string_view format, FormatArgs args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign in last position has no verb, so it is copied as text; this test also keeps
    // the read of the next byte in range.
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      out += fillOne(verb, args[next++]);
    } else {
      out += std::string("%!") + verb + "(MISSING)";
    }
  }
  return out;
}

// The order of the branches matters: the short escapes must be tried before the general
// control-character case, or a newline would be written as \x0a instead of \n.
std::string quoteText(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const text::Decoded d = text::decodeUtf8(value, pos);
    const char32_t c = d.codePoint;
    if (!d.valid) {
      char buf[8];
      // Prints the raw byte, since the decoder reports U+FFFD for bad input. It advances one byte,
      // so C3 28 gives \xc3 followed by a plain parenthesis.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(value[pos]));
      out += buf;
    } else if (text::appendCommonEscape(out, c)) {
      // written
    } else if (const char named = namedEscape(c)) {
      out += '\\';
      out += named;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (isInvisible(c)) {
      char buf[12];
      // Four digits are enough because the highest code point isInvisible accepts is 0xFFFB.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(value.substr(pos, d.length));
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

}  // namespace corvex
