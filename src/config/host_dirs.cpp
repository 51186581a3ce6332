// HomeDir and ExecDir: the directories of the default configuration files.
#include "config/host_dirs.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "platform/command.hpp"
#include "platform/files.hpp"

namespace corvex::config {

namespace {

// Finds the home directory and the program's directory, passing a failed step's error up in the
// Result. HomeDir asks the environment before it starts any child process, and hands getent's
// output to homeFromPasswdLine. ExecDir resolves the command first and makes that path absolute
// before taking its directory.
constexpr std::string_view kOutputTrim = "\n\r\t ";

}  // namespace

// From "app:x:1000:1000:App:/home/app:/bin/sh" this takes field 5, counted from zero, giving
// "/home/app".
std::optional<std::string> homeFromPasswdLine(std::string_view output) {
  const std::string_view line = text::trimBytes(output, kOutputTrim);
  if (line.empty()) return std::nullopt;
  auto fields = text::splitN(line, ":", 7);
  if (fields.size() < 6) return std::nullopt;
  return std::move(fields[5]);  // may be empty: then the default file is relative
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);

  auto passwd =
      platform::runCapture("getent", {"passwd", std::to_string(platform::numericUserId())});
  // A missing getent, or output without a usable line, falls through to the shell; any other
  // failure ends the search.
  if (passwd) {
    if (auto dir = homeFromPasswdLine(*passwd)) return std::move(*dir);
  } else if (!platform::isNotFound(passwd.error())) {
    return std::move(passwd).error();
  }

  auto shell = platform::runCapture("sh", {"-c", "cd && pwd"});
  if (!shell) return std::move(shell).error();
  const std::string_view dir = text::trimBytes(*shell, kOutputTrim);
  if (dir.empty()) return Error{"Blank output when reading home directory."};
  return std::string(dir);
}

Result<std::string> ExecDir(const std::string& program) {
  auto path = platform::lookPath(program);
  if (!path) return path.error();
  auto absolute = platform::absolutePath(*path);
  if (!absolute) return absolute.error();
  return platform::dirPath(*absolute);
}

}  // namespace corvex::config
