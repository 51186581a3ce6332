// Executable look-up and running a command with its standard output captured.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// The path of the executable `name`. A name with a slash is used as it
/// stands when it names an executable regular file; a bare name is searched in
/// the directories of PATH (an empty entry meaning the working directory).
/// Fails with the file's own error for a name with a slash; a bare name found
/// nowhere fails with sysErrno ENOENT (see isNotFound).
Result<std::string> lookPath(const std::string& name);

/// True when `err` says that a file or command does not exist.
bool isNotFound(const Error& err);

/// Runs `name` (looked up by lookPath) with `args`, standard input and error
/// output on /dev/null, and returns everything it wrote to its standard
/// output. Fails with lookPath's error, a start-up error, or
/// "<command line>: exit status N" / "<command line>: killed by signal N".
Result<std::string> runCapture(const std::string& name, const std::vector<std::string>& args);

/// The numeric user id of this process.
long long numericUserId();

}  // namespace corvex::platform
