// The started copy's word to the process that started it: pure text work.
#include "platform/ready_report.hpp"

namespace corvex::platform {

namespace {

constexpr std::string_view kReady = "READY=1";
constexpr std::string_view kFailed = "ERRNO_TEXT=";

}  // namespace

std::string readyLine() { return std::string(kReady) + "\n"; }

std::string failedLine(std::string_view reason) {
  std::string line(kFailed);
  bool afterBreak = false;
  for (const char c : reason) {
    // An abort's error line is indented under its message: one space is enough.
    if (afterBreak && c == ' ') continue;
    afterBreak = c == '\n';
    line += afterBreak ? ' ' : c;
  }
  while (line.size() > kFailed.size() && (line.back() == ' ' || line.back() == '.')) {
    line.pop_back();
  }
  return line + "\n";
}

std::optional<ReadyReport> parseReadyReport(std::string_view received) {
  const std::size_t end = received.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = received.substr(0, end);
  if (line == kReady) return ReadyReport{true, {}};
  if (line.starts_with(kFailed))
    return ReadyReport{false, std::string(line.substr(kFailed.size()))};
  return ReadyReport{false, "unexpected report \"" + std::string(line) + "\""};
}

}  // namespace corvex::platform
