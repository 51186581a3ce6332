// Console layout of indented JSON text: coloured by token kind, or plain.
#pragma once

#include <string>
#include <string_view>

namespace corvex::present {

/// Lays out indented JSON (or comment) text line by line with ANSI colours;
/// an empty `keyColour` selects the default "34". String values are wrapped
/// to `width` bytes; the result ends with one extra line feed.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

/// The same visible text as ColorJSON, without escape sequences and without
/// the extra final line feed.
std::string PlainJSON(std::string_view text, int width);

/// Wraps `text` for a value that starts at `column` of a display `width`
/// bytes wide: the first line holds width - column - 2 bytes, every later one
/// is indented and holds the rest of the width; each broken line ends with a
/// space and `marker`. Line feeds in the text become backslash-n and a break.
/// A width of 0, or one too narrow to leave room on a line, returns the text
/// unchanged.
std::string multiLines(std::string_view text, int column, int width, std::string_view marker);

/// Undoes the encoder's "\u0026", "\u003c" and "\u003e" escapes (lower-case
/// digits only); every other byte is kept.
std::string decodeEscapeText(std::string_view text);

}  // namespace corvex::present
