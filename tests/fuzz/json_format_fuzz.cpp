// Fuzz target: the coloured and plain JSON display formatters and the line
// wrapping of long values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "present/json_format.hpp"

namespace {

using namespace corvex;

// Undoes multiLines: every line but the last ends with a space and the
// marker, every line but the first starts with the indent; line feeds of the
// text were written as backslash-n. Also checks each chunk against its budget.
void checkWrapping(std::string_view text, int column, int width, std::string_view marker) {
  const std::string wrapped = present::multiLines(text, column, width, marker);
  const int indent = std::min(column, width / 2);
  const int firstBudget = width - column - 2;
  const int laterBudget = width - indent - 3;
  if (width == 0 || column < 0 || firstBudget <= 0 || laterBudget <= 0) {
    FUZZ_CHECK(wrapped == text, wrapped);
    return;
  }
  const std::string indentText(static_cast<std::size_t>(indent) + 1, ' ');
  const std::string ending = " " + std::string(marker);
  const std::vector<std::string> lines = text::split(wrapped, "\n");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      FUZZ_CHECK(line.starts_with(indentText), wrapped);
      line.remove_prefix(indentText.size());
    }
    if (i + 1 < lines.size()) {
      FUZZ_CHECK(line.ends_with(ending), wrapped);
      line.remove_suffix(ending.size());
    }
    const int budget = i == 0 ? firstBudget : laterBudget;
    FUZZ_CHECK(line.size() <= static_cast<std::size_t>(budget), wrapped);
    joined += line;
  }
  std::string expected;
  for (char c : text) expected += c == '\n' ? std::string("\\n") : std::string(1, c);
  FUZZ_CHECK(joined == expected, wrapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two leading bytes choose the width and the column, the rest is the text.
  if (size < 2) return 0;
  const int width = data[0];
  const int column = static_cast<int>(data[1]) - 8;
  const auto fields = fuzz::splitFields(fuzz::asText(data + 2, size - 2), 2);
  const std::string_view text = fields[0];
  // A marker is a word on the broken line; a line feed in it would make more lines.
  std::string marker(fields[1]);
  std::erase(marker, '\n');

  const std::string plain = present::PlainJSON(text, width);
  const std::string coloured = present::ColorJSON(text, "", width);
  FUZZ_CHECK(coloured.ends_with("\n"), coloured);
  // Text that brings its own escape sequences cannot be told from the formatter's.
  if (text.find('\33') == std::string_view::npos) {
    FUZZ_CHECK(fuzz::withoutColour(coloured) == plain + "\n", plain);
    FUZZ_CHECK(fuzz::withoutColour(present::ColorJSON(text, "1;32", width)) == plain + "\n", plain);
  }
  checkWrapping(text, column, width, marker);
  checkWrapping(present::decodeEscapeText(text), column, width, marker);
  return 0;
}
