// What /proc tells about the tunnel process: memory, descriptors, CPU time.
#include "load/proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace corvex::bench {

namespace {

// Gathers a process's figures from its text files and descriptor links under /proc. The two public
// readers build the path from the pid and load the whole file, then hand the text to parsers that
// need no live process. An unreadable file gives an error, while a missing status field counts as
// 0. Numbers end up here, where leading blanks are skipped and anything after the digits is
// ignored, so "\t 5120 kB" gives 5120.
std::optional<std::int64_t> leadingNumber(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data() + start) return std::nullopt;
  return value;
}

Result<std::string> readProcFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return Error{"cannot read " + path, errno};
  std::ostringstream content;
  // Files under /proc commonly report a size of 0, so this reads to the end instead of asking for
  // the size first.
  content << file.rdbuf();
  return content.str();
}

// Counts the entries of /proc/PID/fd by kind. A descriptor closed while the
// directory is read simply is not counted.
Status countDescriptors(const std::string& dirPath, ProcessFigures& figures) {
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return Error{"cannot list " + dirPath + ": " + std::strerror(errno), errno};
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const std::string link = dirPath + "/" + entry->d_name;
    // readlink adds no terminating zero, so the length bounds the text. A target longer than the
    // buffer is cut, which does no harm as the kind is told by its start.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length < 0) continue;
    const std::string_view kind = descriptorKind({target, static_cast<std::size_t>(length)});
    ++figures.descriptors;
    figures.sockets += kind == "socket";
    figures.pipes += kind == "pipe";
  }
  ::closedir(dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> statusField(std::string_view status, std::string_view field) {
  std::size_t lineStart = 0;
  while (lineStart < status.size()) {
    std::size_t lineEnd = status.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = status.size();
    const std::string_view line = status.substr(lineStart, lineEnd - lineStart);
    // The size test keeps the index inside the line, and the colon demands the full name: "Vm"
    // does not match "VmRSS:".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return leadingNumber(line.substr(field.size() + 1));
    }
    lineStart = lineEnd + 1;
  }
  return std::nullopt;
}

// Adds user time (field 14) and system time (field 15), so 120 and 30 give 150 ticks. Text that
// ends before field 15 gives nothing, not a partial sum.
std::optional<std::int64_t> statCpuTicks(std::string_view stat) {
  // The command name may hold ") ", so the fields start after the last ')'.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(nameEnd + 1))};
  std::string field;
  std::int64_t ticks = 0;
  // After the name come state (3rd field) up to stime (15th): 13 fields.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index < 14) continue;
    const auto value = leadingNumber(field);
    if (!value) return std::nullopt;
    ticks += *value;
    if (index == 15) return ticks;
  }
  return std::nullopt;
}

// The returned views point at string literals, so they stay valid after the caller's link buffer
// is reused.
std::string_view descriptorKind(std::string_view linkTarget) {
  if (linkTarget.starts_with("socket:[")) return "socket";
  if (linkTarget.starts_with("pipe:[")) return "pipe";
  return "other";
}

Result<ProcessFigures> readProcessFigures(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto status = readProcFile(base + "/status");
  if (!status) return status.error();
  ProcessFigures figures;
  if (Status failed = countDescriptors(base + "/fd", figures)) return *failed;
  // A process that has exited but is not yet reaped has no memory lines in its status, which reads
  // as 0 here.
  figures.rssKiB = statusField(*status, "VmRSS").value_or(0);
  figures.peakKiB = statusField(*status, "VmHWM").value_or(0);
  figures.threads = statusField(*status, "Threads").value_or(0);
  return figures;
}

Result<double> readCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = readProcFile(path);
  if (!stat) return stat.error();
  const auto ticks = statCpuTicks(*stat);
  if (!ticks) return Error{"unexpected layout of " + path};
  // Ticks become seconds through the system's tick rate: 150 ticks at 100 per second are 1.5 s.
  // The total runs from the start of the process, so a phase's cost is the difference of two
  // readings.
  return static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvex::bench
