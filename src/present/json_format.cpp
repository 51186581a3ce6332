// Console layout of indented JSON text: one line classifier shared by the
// coloured and the plain form, which differ only in how a piece is painted.
#include "present/json_format.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ansi.hpp"
#include "core/text.hpp"

namespace corvex::present {

namespace {

// Parameter lists for ansi::sgr, not complete escape sequences.
constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kPunctuationColour = "31;1";
constexpr std::string_view kBoolColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";
constexpr std::string_view kDefaultKeyColour = "34";

// Two characters, a backslash and an n, as JSON text spells a line feed inside a string. Real line
// feeds have already been used to split the text into lines.
constexpr std::string_view kBackslashN = "\\n";

// Writes a piece of text in a colour, or the bare text when colour is off.
class Painter {
 public:
  explicit Painter(bool colour) : colour_(colour) {}

  // With colour on, an empty text still gets its colour and reset sequences. They are invisible,
  // so callers need not test for an empty piece first.
  void piece(std::string& out, std::string_view colour, std::string_view text) const {
    if (colour_) out.append(ansi::sgr(colour));
    out.append(text);
    if (colour_) out.append(ansi::kReset);
  }

  // Two pieces that share one reset at the end.
  void pair(std::string& out, std::string_view firstColour, std::string_view first,
            std::string_view secondColour, std::string_view second) const {
    if (colour_) out.append(ansi::sgr(firstColour));
    out.append(first);
    if (colour_) out.append(ansi::sgr(secondColour));
    out.append(second);
    if (colour_) out.append(ansi::kReset);
  }

 private:
  bool colour_;
};

std::string_view spaceTrimmed(std::string_view s) { return text::trimBytes(s, " "); }

// A value text and the comma (or nothing) that ends its line.
struct ValueAndEnding {
  std::string_view value;
  std::string_view ending;
};

// One comma at most is taken off: "80," gives "80" and ",", while "80" gives "80" and an empty
// ending. The ending also tells line() whether a list goes on.
ValueAndEnding splitEnding(std::string_view s) {
  if (text::endsWith(s, ",")) return {s.substr(0, s.size() - 1), ","};
  return {s, ""};
}

bool isBracket(std::string_view t) { return t == "{" || t == "[" || t == "}" || t == "]"; }

// Classifies each line by its own text and the little state carried from the
// lines before it: whether the elements of a list are being read, and where
// the value of the latest key line starts.
class LineFormatter {
 public:
  // The key colour is kept as a view, so its text must outlive the formatter.
  LineFormatter(Painter painter, std::string_view keyColour, int width)
      : painter_(painter),
        keyColour_(keyColour.empty() ? kDefaultKeyColour : keyColour),
        width_(width) {}

  // The order of the tests matters. List elements are taken before the search for ": ", so an
  // element such as "a: b" is not split into key and value. The first three tests are switched off
  // inside a list for the same reason: there a line is read as an element.
  void line(std::string_view line) {
    const std::string_view trimmed = spaceTrimmed(line);
    if (!inArray_ && (text::startsWith(trimmed, "//") || text::startsWith(trimmed, "#"))) {
      wholeLine(kCommentColour, line);
    } else if (!inArray_ && isBracket(trimmed)) {
      wholeLine(kBracketColour, line);
    } else if (!inArray_ && (trimmed == "]," || trimmed == "},")) {
      // The indentation is painted together with the bracket; the comma gets its own colour.
      painter_.pair(out_, kBracketColour, line.substr(0, line.size() - 1), kPunctuationColour, ",");
      out_ += '\n';
    } else if (inArray_) {
      const ValueAndEnding parts = splitEnding(line);
      // An element without a comma is the last one, so the "]" on the next line is read as a
      // bracket again. An object as an element opens with a bare "{", which also ends list
      // reading, and its members are then handled as ordinary key lines.
      if (parts.ending.empty()) inArray_ = false;
      valueWithEnding(line, parts);
    } else if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
      keyLine(line, colon);
    } else {
      // Lines that fit no other case come here, an empty line included; it yields just a line feed
      // besides any colour sequences.
      valueWithEnding(line, splitEnding(line));
    }
  }

  // Moves the text out, so this is the last call on a formatter.
  std::string take() { return std::move(out_); }

 private:
  void wholeLine(std::string_view colour, std::string_view line) {
    painter_.piece(out_, colour, line);
    out_ += '\n';
  }

  void keyLine(std::string_view line, std::size_t colon) {
    const std::string_view key = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    painter_.pair(out_, keyColour_, key, kPunctuationColour, ": ");
    // The value starts after the key, its indentation and the two bytes of ": ". Four spaces and
    // "Port" in quotes make 10 bytes, so the value starts at column 12. multiLines uses this to
    // size the first line.
    column_ = static_cast<int>(key.size()) + 2;
    // Only a bracket alone on the rest of the line opens a block. An empty "[]" has no element
    // lines after it and must not set inArray_, so it goes on to value().
    if (rest == "{" || rest == "[") {
      wholeLine(kBracketColour, rest);
      if (rest == "[") inArray_ = true;
      return;
    }
    valueWithEnding(line, splitEnding(rest));
  }

  void valueWithEnding(std::string_view line, ValueAndEnding parts) {
    value(line, parts.value);
    painter_.piece(out_, kPunctuationColour, parts.ending);
    out_ += '\n';
  }

  void value(std::string_view line, std::string_view v) {
    if (v == "true" || v == "false") {
      painter_.piece(out_, kBoolColour, v);
    } else if (v == "null") {
      // The text is compared as it stands, with the comma already split off by the caller.
      painter_.piece(out_, kNullColour, v);
    } else if (text::startsWith(spaceTrimmed(v), "\"")) {
      // The test looks at the text before decoding. Strings with a backslash-n are broken at those
      // places, the others by width.
      if (v.find(kBackslashN) == std::string_view::npos) {
        painter_.piece(out_, kStringColour, multiLines(decodeEscapeText(v), column_, width_, ""));
      } else {
        splitString(line, v);
      }
    } else if (v == "[]" || v == "{}" || text::trimSpace(v) == "{") {
      // A "{" reaches this point with its indentation when an object is an element of a list,
      // hence the trimmed comparison.
      painter_.piece(out_, kBracketColour, v);
    } else {
      painter_.piece(out_, kOtherColour, v);
    }
  }

  // A string holding backslash-n sequences: one display line per part, each
  // later part starting one column after the opening quote; not wrapped.
  void splitString(std::string_view line, std::string_view v) {
    // The position is taken from the whole line because v may lack the key in front of it. In a
    // line with two spaces, the key "k" in quotes and ": ", the quote sits at 7, so later parts
    // get 8 spaces and line up with the first character of the string.
    const std::size_t quote = line.find(text::trimSpace(v));
    const std::string indent(quote + 1, ' ');
    const std::vector<std::string> parts = text::split(v, kBackslashN);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string decoded = decodeEscapeText(parts[i]);
      painter_.piece(out_, kStringColour, i == 0 ? decoded : indent + decoded);
      // Line feeds go between parts only; valueWithEnding adds the comma and the last one.
      if (i + 1 < parts.size()) out_ += '\n';
    }
  }

  Painter painter_;
  std::string_view keyColour_;
  int width_;
  std::string out_;
  bool inArray_ = false;
  // Stays at the latest key's value while list elements are read, and is 0 before the first key.
  int column_ = 0;
};

std::string formatLines(std::string_view text, Painter painter, std::string_view keyColour,
                        int width) {
  LineFormatter formatter(painter, keyColour, width);
  // Each piece of the split gets a line feed of its own, so text without a final line feed gains
  // one.
  for (const std::string& line : text::split(text, "\n")) formatter.line(line);
  return formatter.take();
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  return formatLines(text, Painter(true), keyColour, width) + "\n";
}

std::string PlainJSON(std::string_view text, int width) {
  return formatLines(text, Painter(false), {}, width);
}

std::string multiLines(std::string_view text, int column, int width, std::string_view marker) {
  if (width == 0) return std::string(text);
  const int half = width / 2;
  // The cap at half the width keeps a long key from squeezing the later lines. At width 120,
  // column 12 gives indent 12 and budgets of 106 and 105 bytes; column 80 gives indent 60 and
  // budgets of 38 and 57.
  const int indent = std::min(column, half);
  const int firstBudget = width - column - 2;
  const int laterBudget = width - indent - 3;
  // Too narrow a display leaves no room for a chunk: cutting would never end.
  if (firstBudget <= 0 || laterBudget <= 0 || column < 0) return std::string(text);

  const std::string breakText = " " + std::string(marker) + "\n";
  // One space more than the indent sets later lines under the first character after the opening
  // quote.
  const std::string indentText(static_cast<std::size_t>(indent) + 1, ' ');
  std::vector<std::string> pieces = text::split(text, "\n");
  // Every piece but the last had a line feed behind it, which is made visible as backslash-n.
  // These bytes count towards the budget like the rest.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i] += kBackslashN;

  std::string out;
  bool firstChunk = true;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    std::size_t used = 0;
    // The body runs at least once so that an empty last piece, from text ending in a line feed,
    // still gets its indented line.
    do {
      const int budget = firstChunk ? firstBudget : laterBudget;
      if (!firstChunk) out += indentText;
      const std::string_view chunk = piece.substr(used, static_cast<std::size_t>(budget));
      out += chunk;
      used += chunk.size();
      firstChunk = false;
      // This break is for a piece cut by width; the one after the loop separates pieces. The text
      // therefore ends without a break.
      if (used < piece.size()) out += breakText;
    } while (used < piece.size());
    if (i + 1 < pieces.size()) out += breakText;
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 3> kEscapes = {{
      {"\\u0026", '&'},
      {"\\u003c", '<'},
      {"\\u003e", '>'},
  }};
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto match = std::find_if(kEscapes.begin(), kEscapes.end(), [&](const auto& escape) {
      // substr shortens itself near the end of the text, so the comparison fails there instead of
      // reading past it.
      return text.substr(pos, escape.first.size()) == escape.first;
    });
    if (match != kEscapes.end()) {
      out += match->second;
      pos += match->first.size();
    } else {
      out += text[pos++];
    }
  }
  return out;
}

}  // namespace corvex::present
