// GetPassword: the pass phrase prompt, without echo at a console.
#include "tls/passphrase.hpp"

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/stdio.hpp"

namespace corvex::tls {

namespace {

const Error kEndOfInput{"end of input"};

// Length of the run of blanks (white space other than the line feed) at `pos`.
std::size_t blanksAt(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size()) {
    const text::Decoded d = text::decodeUtf8(s, end);
    if (!d.valid || d.codePoint == '\n' || !text::isUnicodeSpace(d.codePoint)) break;
    end += d.length;
  }
  return end - pos;
}

std::size_t wordAt(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && blanksAt(s, end) == 0) end += text::decodeUtf8(s, end).length;
  return end - pos;
}

PasswordAnswer readConsole() {
  platform::EchoOff echoOff;
  if (echoOff.error()) return {"", echoOff.error()};
  const platform::LineRead line = platform::readStdinLine();
  if (line.error) return {"", line.error};
  return scanConsoleWord(line.text, line.newline);
}

PasswordAnswer readPiped() {
  platform::LineRead line = platform::readStdinLine();
  if (line.error) return {std::move(line.text), line.error};
  if (!line.newline) return {std::move(line.text), kEndOfInput};
  return {std::move(line.text), std::nullopt};
}

}  // namespace

PasswordAnswer scanConsoleWord(std::string_view line, bool newline) {
  const std::size_t start = blanksAt(line, 0);
  const std::size_t length = wordAt(line, start);
  if (length == 0) return {"", newline ? Error{"empty line"} : kEndOfInput};
  std::string word(line.substr(start, length));
  const std::size_t after = start + length;
  if (after + blanksAt(line, after) < line.size()) {
    return {std::move(word), Error{"more than one word on the line"}};
  }
  if (!newline) return {std::move(word), kEndOfInput};
  return {std::move(word), std::nullopt};
}

PasswordAnswer GetPassword(std::string_view prompt, int writerFd) {
  if (!prompt.empty()) platform::writeFd(writerFd, prompt);
  PasswordAnswer answer = platform::stdinIsCharDevice() ? readConsole() : readPiped();
  // The Enter key was not echoed; this ends the prompt's line on every way out.
  platform::writeFd(writerFd, "\n");
  answer.text = std::string(text::trimSpace(answer.text));
  return answer;
}

}  // namespace corvex::tls
