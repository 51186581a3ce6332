// The heuristic line checker: a line's first byte against the last byte of the text so far.
#include "config/line_checker.hpp"

#include "core/format.hpp"
#include "core/text.hpp"

namespace corvex::config {

namespace {

bool endsInLiteral(std::string_view textSoFar) {
  if (textSoFar.size() < 5) return false;
  const std::string tail = text::asciiLower(textSoFar.substr(textSoFar.size() - 5));
  return tail == "false" || text::endsWith(tail, "true");
}

bool lastIsOneOf(std::string_view textSoFar, std::string_view set) {
  return set.find(textSoFar.back()) != std::string_view::npos;
}

// The message for a line starting with `first`, or nullptr when no rule
// applies or the rule is met.
const char* failedRule(char first, std::string_view t) {
  switch (first) {
    case '"':
      if (t.empty() || lastIsOneOf(t, ",:[{")) return nullptr;
      return "Invalid quotatine mark (\") in line %d of file %s";
    case ':':
      if (!t.empty() && t.back() == '"') return nullptr;
      return "Invalid colon (:) in line %d of file %s";
    case ',':
      if (t.empty() || lastIsOneOf(t, "0123456789\"]}") || endsInLiteral(t)) return nullptr;
      return "Invalid comma (,) in line %d of file %s";
    case '[':
    case '{':
      if (t.empty() || lastIsOneOf(t, ",:[")) return nullptr;
      return "Invalid left delimiter ({[) in line %d of file %s";
    case ']':
    case '}':
      if (t.empty() || lastIsOneOf(t, "0123456789\"[]{}") || endsInLiteral(t)) return nullptr;
      return "Invalid right delimiter (}]) in line %d of file %s";
    default:
      return nullptr;
  }
}

}  // namespace

Status checkJsonError(std::string_view textSoFar, std::string_view line,
                      const std::string& fileName, int lineNumber) {
  const std::string_view l = text::trimSpace(line);
  if (l.empty()) return std::nullopt;
  const char* message = failedRule(l.front(), text::trimSpace(textSoFar));
  if (message == nullptr) return std::nullopt;
  return Error{formatText(message, {lineNumber, fileName})};
}

}  // namespace corvex::config
