// Executable look-up and captured command runs on POSIX (posix_spawn).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/command.hpp"
#include "platform/files.hpp"

// Finds an executable and runs it as a child process, collecting what it prints. runCapture
// resolves the name through lookPath, spawns the child with its standard output on a pipe, drains
// that pipe to the end and only then waits for the exit status. SpawnResources holds the pipe ends
// and the file actions meanwhile, so an early return releases them too.
extern char** environ;

namespace corvex::platform {

namespace {

// An empty result means the file passes. One execute bit of the three is enough, so mode 0644
// gives EACCES and 0744 passes; whether this user may run the file shows only at the spawn.
Status checkExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return systemError("exec", path, EISDIR);
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
    return systemError("exec", path, EACCES);
  }
  return std::nullopt;
}

// Keeps the order of PATH, since the first match wins. "/bin::/opt" gives "/bin", "." and "/opt",
// and a trailing colon adds a last "."; an unset or empty PATH gives no directories at all.
std::vector<std::string> searchDirectories() {
  const char* value = std::getenv("PATH");
  if (value == nullptr || *value == '\0') return {};
  std::vector<std::string> dirs;
  std::string_view rest(value);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    dirs.emplace_back(dir.empty() ? "." : dir);
    if (colon == std::string_view::npos) return dirs;
    rest.remove_prefix(colon + 1);
  }
}

std::string commandLine(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

// Owns the pipe ends and the spawn attributes for the length of one run.
class SpawnResources {
 public:
  SpawnResources() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions);
    closeFd(readEnd);
    closeFd(writeEnd);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  posix_spawn_file_actions_t actions;
  int readEnd = -1;
  int writeEnd = -1;
};

Status waitForExit(pid_t pid, const std::string& line) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait for", line, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status))
    return Error{line + ": exit status " + std::to_string(WEXITSTATUS(status))};
  return Error{line + ": killed by signal " + std::to_string(WTERMSIG(status))};
}

}  // namespace

bool isNotFound(const Error& err) { return err.sysErrno == ENOENT; }

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto err = checkExecutable(name)) return *err;
    return name;
  }
  if (!name.empty()) {
    for (const auto& dir : searchDirectories()) {
      const std::string candidate = dir + "/" + name;
      // No error means a match. A directory or a file without execute bits under this name is
      // passed over, and the search goes on.
      if (!checkExecutable(candidate)) return candidate;
    }
  }
  return Error{"cannot find \"" + name + "\" in the directories of PATH", ENOENT};
}

Result<std::string> runCapture(const std::string& name, const std::vector<std::string>& args) {
  auto path = lookPath(name);
  if (!path) return path.error();
  const std::string line = commandLine(name, args);

  SpawnResources res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe for", line, errno);
  res.readEnd = fds[0];
  res.writeEnd = fds[1];
  // dup2 clears close-on-exec on the target, so only these three reach the child.
  ::posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&res.actions, res.writeEnd, 1);
  ::posix_spawn_file_actions_addopen(&res.actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // The child sees the name as the caller gave it, while the spawn runs the resolved path. The
  // pointers borrow from name and args, which outlive the call.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, path->c_str(), &res.actions, nullptr, argv.data(), environ);
  // posix_spawn returns its error code, so errno is not consulted here.
  if (spawnError != 0) return systemError("start", line, spawnError);
  // Without our copy of the write end the read below sees the end of output.
  SpawnResources::closeFd(res.writeEnd);

  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // waitpid would then never return.
  auto output = readToEnd(res.readEnd, "read output of", line);
  // After a failed read the child may still be writing; with no reader left its write fails
  // instead of blocking, so the wait below can end.
  SpawnResources::closeFd(res.readEnd);
  // A failed exit takes precedence over a read error, and the output captured so far is discarded.
  if (auto err = waitForExit(pid, line)) return *err;
  return output;
}

long long numericUserId() { return static_cast<long long>(::getuid()); }

}  // namespace corvex::platform
