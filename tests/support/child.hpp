// Runs a piece of the test's own code in a forked child, for code that ends
// the process or reads the standard input: bounded wait, captured output.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvex::test {

struct ChildResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timedOut = false;  // the child was killed at the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

/// How the child's standard input is set up.
struct ChildInput {
  std::string data;        // written to a file that becomes the standard input
  std::string devicePath;  // when set, this path is opened instead (e.g. /dev/null)
};

/// Forks, runs `body` in the child with the given standard input and its
/// standard output and error sent to files, and ends the child with status 0
/// when `body` returns. Waits at most `timeout`; a child still running then
/// is killed by its id.
ChildResult runInChild(const std::function<void()>& body, const ChildInput& input = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvex::test
