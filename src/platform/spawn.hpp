// Starting a detached copy of a program in its own session.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// Starts `program` with the argument vector `args` (args[0] included), the
/// caller's standard files, working directory and environment, in a new
/// session and process group. Does not wait for it. Gives the child's process
/// id, or the error that kept it from starting (the program not found or not
/// executable included).
Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvex::platform
