// Runs the built binary (or any program) for end-to-end tests: bounded waits,
// captured output, and every started process ended by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvex::test {

/// Path of the built corvex executable.
std::string corvexBinary();

struct RunOptions {
  std::string stdinData;                      // written to a file given as standard input
  std::map<std::string, std::string> setEnv;  // added to or replacing the environment
  std::vector<std::string> unsetEnv;          // removed from the environment
  std::string workDir;                        // empty: the test's own
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number
  bool timedOut = false;  // the process was killed at the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

/// A started process whose standard output and error go to files. The
/// destructor kills it (SIGKILL) and reaps it if it is still running.
class Process {
 public:
  /// Starts `argv` (argv[0] is the program path, searched on PATH when it has no slash).
  Process(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  /// Sends `signal` to the process.
  void signal(int signal) const;
  /// Waits until the process exits or `timeout` passes; returns the status
  /// (as in RunResult) or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// Waits until the standard error (or output) contains `needle`; false on time-out.
  bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool waitForOut(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool running();

 private:
  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs `argv` to its end (or kills it at the time limit) and returns what it printed.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Runs the corvex binary with `args`.
RunResult runCorvex(const std::vector<std::string>& args, const RunOptions& options = {});

/// True when a process with this id exists (zombies included).
bool processExists(pid_t pid);

}  // namespace corvex::test
