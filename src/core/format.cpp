// The printf-style formatter behind every console message.
#include "core/format.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace corvex {

namespace {

std::string naturalForm(const FormatArg& arg) {
  return arg.isText() ? arg.text() : std::to_string(arg.number());
}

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
      text::appendUtf8(out, static_cast<char32_t>(arg.number()));
      return out;
    }
    default:
      return wrongKind(verb, arg);
  }
}

}  // namespace

std::string formatText(std::string_view format, FormatArgs args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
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

std::string quoteText(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const text::Decoded d = text::decodeUtf8(value, pos);
    const char32_t c = d.codePoint;
    if (!d.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(value[pos]));
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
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
