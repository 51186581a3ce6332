// Starting a detached copy of a program in its own session.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// A descriptor the child keeps open, and the environment variable that
/// tells it the number.
struct PassedDescriptor {
  int fd = -1;
  std::string variable;
};

/// Starts `program` with the argument vector `args` (args[0] included), the
/// caller's standard files, working directory and environment, in a new
/// session and process group. Does not wait for it. Gives the child's process
/// id, or the error that kept it from starting (the program not found or not
/// executable included). With `passed`, that descriptor stays open in the
/// child (closed on exec here, so no other child gets it) and its number is
/// added to the child's environment. `extraEnvironment` ("NAME=value"
/// entries) is added to the child's environment only, in place of variables
/// of the same names.
Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const PassedDescriptor* passed = nullptr,
                          const std::vector<std::string>& extraEnvironment = {});

}  // namespace corvex::platform
