// HomeDir and ExecDir: the directories of the default configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::config {

/// The current user's home directory: HOME when set and not empty, otherwise
/// the passwd entry from "getent", otherwise what "sh -c 'cd && pwd'" prints.
Result<std::string> HomeDir();

/// The absolute directory of the executable that `program` (argv[0]) names,
/// looked up as a command. Fails with the look-up's or the working directory's error.
Result<std::string> ExecDir(const std::string& program);

/// The home directory field of the passwd line that "getent passwd" printed,
/// or nothing when the output holds no such line.
std::optional<std::string> homeFromPasswdLine(std::string_view output);

}  // namespace corvex::config
