// The printf-style formatter behind every console message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace corvex {

/// One argument of a message: a text or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const std::string& text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string(text)) {}
  template <class Int>
  requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)FormatArg(Int number)
      : value_(static_cast<std::int64_t>(number)) {}
  FormatArg(bool flag) : value_(std::string(flag ? "true" : "false")) {}

  bool isText() const { return std::holds_alternative<std::string>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  std::int64_t number() const { return std::get<std::int64_t>(value_); }

 private:
  std::variant<std::string, std::int64_t> value_;
};

using FormatArgs = std::span<const FormatArg>;

/// Fills `format` with `args`: %s a text, %d an integer in decimal, %v any
/// value in its natural form, %c the character with the given code, %q a text
/// in double quotes with backslash escapes, %% a percent sign. A placeholder
/// without an argument, or with one of the wrong kind, is written as
/// "%!<verb>(MISSING)" or "%!<verb>(<value>)" so a mistake stays visible.
std::string formatText(std::string_view format, FormatArgs args);

inline std::string formatText(std::string_view format, std::initializer_list<FormatArg> args) {
  return formatText(format, FormatArgs(args.begin(), args.size()));
}

/// A text as a double-quoted literal with backslash escapes.
std::string quoteText(std::string_view text);

}  // namespace corvex
