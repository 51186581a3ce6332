// Helpers shared by the fuzz targets: property checks that stop the run, and
// one input split into several fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::fuzz {

/// Separates the fields of an input that feeds several texts (a file and its
/// includes, certificate and key and pass phrase). A line of its own, so
/// that seeds stay readable and the dictionaries can offer it.
inline constexpr std::string_view kFieldSeparator = "\n@@@@\n";

/// A property that the code under test broke: printed, then abort(), which
/// both libFuzzer and the replay driver report as a failure of that input.
[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

/// The input as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The first `count` - 1 fields at kFieldSeparator and the rest as the last
/// field; missing fields are empty.
inline std::vector<std::string_view> splitFields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t at = input.find(kFieldSeparator);
    if (at == std::string_view::npos) break;
    fields.push_back(input.substr(0, at));
    input.remove_prefix(at + kFieldSeparator.size());
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

/// `text` without its ANSI select-graphic-rendition sequences ("\33[...m").
inline std::string withoutColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\33' && pos + 1 < text.size() && text[pos + 1] == '[') {
      const std::size_t end = text.find('m', pos + 2);
      if (end != std::string_view::npos) {
        pos = end + 1;
        continue;
      }
    }
    out += text[pos++];
  }
  return out;
}

}  // namespace corvex::fuzz

#define FUZZ_CHECK(condition, detail) \
  ((condition) ? (void)0 : ::corvex::fuzz::fail(__FILE__, __LINE__, #condition, (detail)))
