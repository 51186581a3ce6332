// What /proc tells about the tunnel process: memory, descriptors, CPU time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace corvex::bench {

/// The number after "`field`:" in a /proc/PID/status text ("VmHWM:  1234 kB"
/// gives 1234); nothing when the field is missing or not a number.
std::optional<std::int64_t> statusField(std::string_view status, std::string_view field);

/// User plus system CPU time, in clock ticks, from a /proc/PID/stat text (its
/// 14th and 15th fields, counted after the command name in parentheses,
/// which may itself hold blanks and parentheses).
std::optional<std::int64_t> statCpuTicks(std::string_view stat);

struct ProcessFigures {
  std::int64_t rssKiB = 0;   // VmRSS
  std::int64_t peakKiB = 0;  // VmHWM: the resident high-water mark
  std::int64_t threads = 0;
  std::int64_t descriptors = 0;  // entries of /proc/PID/fd
  std::int64_t sockets = 0;      // of which sockets
  std::int64_t pipes = 0;        // of which pipes
};

/// The kind of descriptor a /proc/PID/fd link names: "socket", "pipe" or
/// "other" for "socket:[123]", "pipe:[456]" and anything else.
std::string_view descriptorKind(std::string_view linkTarget);

Result<ProcessFigures> readProcessFigures(pid_t pid);

/// CPU seconds (user and system) the process has used so far.
Result<double> readCpuSeconds(pid_t pid);

}  // namespace corvex::bench
