// Runs the built binary (or any program) for end-to-end tests: bounded waits,
// captured output, and every started process ended by its id.
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

// Starts programs with posix_spawn, their standard streams tied to files in a directory that the
// Process object owns, and polls for their exit or for expected output. wait() polls running(),
// which reaps the child with waitpid and stores the decoded status in status_; from then on the
// answer comes from there. run() joins these steps into one bounded call and reads the output
// files once waiting is over.
extern char** environ;

namespace corvex::test {

std::string corvexBinary() { return CORVEX_BIN; }

namespace {

// Unsetting comes before setting, so a name in both lists ends up set. The split is at the first
// '=', so "A=b=c" gives the name A and the value "b=c"; entries without '=' are dropped.
std::vector<std::string> buildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [name, value] : options.setEnv) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result points into texts, which must stay alive and unchanged until the spawn. The closing
// null marks the end of the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is checked once even with a timeout of 0, and
  // once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const RunOptions& options) {
  // With a file as input the child meets end of file after the data, and no thread has to feed a
  // pipe.
  const std::string in = files_.write("stdin", options.stdinData);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, files_.file("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, files_.file("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The directory change happens in the child, so the test process keeps its own working
  // directory.
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnvironment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  const int rc =
      argv[0].find('/') == std::string::npos
          ? ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data())
          : ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its id cannot have passed to another
  // process. The waitpid after the kill keeps a zombie from staying behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

std::string Process::out() const { return readFile(files_.file("stdout")); }
std::string Process::err() const { return readFile(files_.file("stderr")); }

void Process::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Process::running() {
  if (status_) return false;
  int raw = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. It reports the end just once, which is
  // why status_ is kept and tested first.
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  waitUntil([this] { return !running(); }, timeout);
  return status_;
}

bool Process::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const {
  // Rereads the whole file at each poll. The exit of the process is not watched, so text printed
  // shortly before it ended still counts.
  return waitUntil([&] { return err().find(needle) != std::string::npos; }, timeout);
}

bool Process::waitForOut(const std::string& needle, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return out().find(needle) != std::string::npos; }, timeout);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Process process(argv, options);
  RunResult result;
  const auto status = process.wait(options.timeout);
  result.timedOut = !status.has_value();
  if (status) result.status = *status;
  if (result.timedOut) {
    process.signal(SIGKILL);
    // This second wait reaps the killed child, normally giving 137, and lets its output files
    // settle before they are read; -1 means it was not reaped within 5 s.
    result.status = process.wait(std::chrono::seconds(5)).value_or(-1);
  }
  result.out = process.out();
  result.err = process.err();
  return result;
}

RunResult runCorvex(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{corvexBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

// Signal 0 sends nothing and only checks the id. A failure such as EPERM still means that the
// process exists; ESRCH alone means that it does not.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace corvex::test
