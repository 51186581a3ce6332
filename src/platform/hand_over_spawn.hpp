// Starting a copy of a program that is handed chosen descriptors, and no
// others, in the form a service manager uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// What the new process gets.
struct HandOver {
  std::string program;                   // an absolute path
  std::vector<std::string> args;         // args[0] included
  std::vector<int> descriptors;          // become 3, 4, ... in this order
  std::vector<std::string> environment;  // "NAME=value", replacing the caller's
  bool setListenPid = false;             // LISTEN_PID=<the new process's id>
};

/// Starts `handOver.program` in the caller's working directory, session and
/// environment (with the given entries replacing the caller's), its
/// standard input on /dev/null so that it cannot wait for a console, its
/// standard output and error shared with the caller, and no descriptor of
/// the caller's beyond the listed ones. Does not wait for it. Gives its
/// process id; a program that cannot be run makes the new process end with
/// status 127.
Result<int> spawnHandingOver(const HandOver& handOver);

/// The exit status of the child `pid` (128 + the signal's number when a
/// signal ended it) once it has ended, reaping it; nothing while it runs.
std::optional<int> reapIfEnded(int pid);

/// Ends the child `pid` with SIGKILL.
void killChild(int pid);

}  // namespace corvex::platform
