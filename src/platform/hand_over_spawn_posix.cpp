// Starting a copy of a program with chosen descriptors: fork and exec, with
// only async-signal-safe calls between them (the caller has threads).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"
#include "platform/hand_over_spawn.hpp"
#include "platform/listen_fds.hpp"

extern char** environ;

namespace corvex::platform {

namespace {

constexpr std::string_view kListenPid = "LISTEN_PID=";

std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment without the names the hand-over sets, then the
// hand-over's entries; LISTEN_PID is always left out here.
std::vector<std::string> childEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = variableName(*entry);
    bool replaced = name == variableName(kListenPid);
    for (const std::string& own : entries) replaced = replaced || variableName(own) == name;
    if (!replaced) out.emplace_back(*entry);
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Writes the decimal of `value` after the prefix in `entry`, which has room.
void writePid(char* entry, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  char* at = entry + kListenPid.size();
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
}

// The highest descriptor number to close in the child where close_range is
// missing; found before the fork, since the child may make no such calls.
int descriptorCeiling() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(limit.rlim_cur);
}

[[noreturn]] void becomeChild(const std::vector<int>& copies, int devNull, int ceiling,
                              const char* program, char* const* argv, char* const* envp,
                              char* listenPid) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(devNull, STDIN_FILENO) < 0) ::_exit(127);
  const int first = kFirstListenFd;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (::dup2(copies[i], first + static_cast<int>(i)) < 0) ::_exit(127);
  }
  const unsigned firstClosed = static_cast<unsigned>(first) + copies.size();
  if (::close_range(firstClosed, ~0U, 0) != 0) {
    for (int fd = static_cast<int>(firstClosed); fd < ceiling; ++fd) ::close(fd);
  }
  if (listenPid != nullptr) writePid(listenPid, static_cast<long>(::getpid()));
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

Result<int> spawnHandingOver(const HandOver& handOver) {
  std::vector<std::string> args = handOver.args;
  std::vector<std::string> env = childEnvironment(handOver.environment);
  if (handOver.setListenPid) env.push_back(std::string(kListenPid) + std::string(24, '0'));
  char* listenPid = handOver.setListenPid ? env.back().data() : nullptr;
  const auto argv = pointers(args);
  const auto envp = pointers(env);
  // Copies above the numbers the child gives out, so that no dup2 there
  // overwrites a descriptor still to be moved; close-on-exec, so that the
  // copies themselves go with the exec.
  const int firstFree = kFirstListenFd + static_cast<int>(handOver.descriptors.size());
  std::vector<int> copies;
  Status failed;
  for (const int fd : handOver.descriptors) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) {
      failed = systemError("start", handOver.program, errno);
      break;
    }
    copies.push_back(copy);
  }
  const int devNull = failed ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!failed && devNull < 0) failed = systemError("open", "/dev/null", errno);
  pid_t pid = -1;
  if (!failed) {
    const int ceiling = descriptorCeiling();
    pid = ::fork();
    if (pid == 0) {
      becomeChild(copies, devNull, ceiling, handOver.program.c_str(), argv.data(), envp.data(),
                  listenPid);
    }
    if (pid < 0) failed = systemError("start", handOver.program, errno);
  }
  for (const int copy : copies) ::close(copy);
  if (devNull >= 0) ::close(devNull);
  if (failed) return *failed;
  return static_cast<int>(pid);
}

std::optional<int> reapIfEnded(int pid) {
  int status = 0;
  pid_t ended = -1;
  do {
    ended = ::waitpid(pid, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended != pid) return std::nullopt;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void killChild(int pid) { ::kill(pid, SIGKILL); }

}  // namespace corvex::platform
