// GetPassword: the pass phrase prompt, without echo at a console.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::tls {

/// A typed pass phrase and the error of reading it; with some errors the
/// text still holds what was read (the first word, or a line without its end).
struct PasswordAnswer {
  std::string text;
  Status error;
};

/// Writes `prompt` to `writerFd` and reads the answer from the standard input,
/// without echo when it is a terminal. A console answer is one word on one
/// line; an empty line, a second word or the end of input is an error. Other
/// input is read as one line, and its end before a line feed is an error. The
/// answer is trimmed of white space; one line feed is written to `writerFd`
/// on every way out.
PasswordAnswer GetPassword(std::string_view prompt, int writerFd = 2);

/// Reads one console line the way GetPassword does: blanks around a single
/// word are skipped. `newline` tells whether the line ended with a line feed.
PasswordAnswer scanConsoleWord(std::string_view line, bool newline);

}  // namespace corvex::tls
