// What a started copy tells the process that started it, on the pipe it
// inherited: ready, or the reason it gave up. Pure text work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::platform {

/// The environment variable naming the inherited pipe's write end.
inline constexpr std::string_view kReadyFdVariable = "CORVEX_READY_FD";

/// The line a copy writes once it serves.
std::string readyLine();
/// The line a copy writes before it ends with `reason` (its abort message,
/// its lines joined by one space each, without the closing full stop: the
/// message that quotes it adds its own).
std::string failedLine(std::string_view reason);

/// What the lines received so far say. Nothing yet while no whole line has
/// come; a pipe that ends without one means the copy ended without a word.
struct ReadyReport {
  bool ready = false;
  std::string reason;  // why not, when not ready
};
std::optional<ReadyReport> parseReadyReport(std::string_view received);

}  // namespace corvex::platform
