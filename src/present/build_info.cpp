// The build number: the highest revision among the source revision tags.
#include "present/build_info.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "core/text.hpp"

namespace corvex::present {

namespace {

// One tag per source file of the program, in the order they are registered.
constexpr std::array<std::string_view, 6> kRevisionTags = {
    "$Rev: 6137 $",  // main
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // procattr_win
    "$Rev: 5546 $",  // password_win
};

// An optional sign followed by decimal digits, within the range of int;
// anything else reads as 0.
int parseRevision(std::string_view number) {
  const bool plus = text::startsWith(number, "+");
  const std::string_view rest = plus ? number.substr(1) : number;
  // from_chars takes a leading "-" itself but not a "+"; after a "+" only
  // digits may follow.
  if (plus && (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front())))) return 0;
  int value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return 0;
  return value;
}

}  // namespace

void GetBuild(std::string_view tag, int& buildNumber) {
  const std::size_t colon = tag.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = tag.substr(colon + 1);
  if (!rest.empty()) rest.remove_suffix(1);  // the closing "$"
  const int revision = parseRevision(text::trimBytes(rest, " "));
  if (revision > buildNumber) buildNumber = revision;
}

int buildNumber() {
  int number = 0;
  for (const std::string_view tag : kRevisionTags) GetBuild(tag, number);
  return number;
}

}  // namespace corvex::present
