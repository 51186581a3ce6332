// Runs a piece of the test's own code in a forked child, for code that ends
// the process or reads the standard input: bounded wait, captured output.
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvex::test {

namespace {

// Runs in the child only, where a failure cannot be thrown to the parent; it shows up there as
// exit status 127.
void redirect(const std::string& path, int flags, int fd) {
  const int opened = ::open(path.c_str(), flags, 0600);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(127);
  ::close(opened);
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildResult runInChild(const std::function<void()>& body, const ChildInput& input,
                       std::chrono::milliseconds timeout) {
  TempDir files;
  const std::string in =
      input.devicePath.empty() ? files.write("stdin", input.data) : input.devicePath;
  const std::string out = files.file("stdout");
  const std::string err = files.file("stderr");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    redirect(in, O_RDONLY, 0);
    redirect(out, O_WRONLY | O_CREAT | O_TRUNC, 1);
    redirect(err, O_WRONLY | O_CREAT | O_TRUNC, 2);
    // Leaving by _exit skips destructors and exit handlers, so the child does not clean up its
    // copy of the parent's objects or write out stdio buffers it inherited.
    body();
    ::_exit(0);
  }
  ChildResult result;
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With WNOHANG, 0 means the child is still running, so this polls every 5 ms. After a kill the
  // blocking wait collects the child, leaving no zombie and a valid raw status.
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = decodeStatus(raw);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

}  // namespace corvex::test
