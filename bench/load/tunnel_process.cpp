// The tunnel under load: its configuration and the corvex process, ended by its id.
#include "load/tunnel_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "load/sockets.hpp"

// Writes a tunnel configuration, keeps it in a scratch directory and runs a proxy process against
// it. A process is spawned with this program's environment and its output in a log file, then
// polled until its port accepts a connection or it exits. The process id is the state that the
// later calls share: it turns to -1 once the exit status has been collected, and no signal is sent
// after that. Stopping goes from a polite signal to a forced one, and the destructor does the same
// for a process still running.
extern char** environ;

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

// True once a blocking connect to the port succeeds; the connection is
// dropped at once (the tunnel dials the backend for it, which is harmless).
bool accepts(int port) {
  auto fd = startConnect(port);
  if (!fd) return false;
  Epoll epoll;
  bool connected = false;
  // Writability only says that the connect has settled, within 200 ms at most; a refused one is
  // writable as well, hence the check of its error.
  if (epoll.valid() && epoll.add(*fd, EPOLLOUT, 0) && !epoll.wait(200).empty()) {
    connected = connectError(*fd) == 0;
  }
  ::close(*fd);
  return connected;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: an end by SIGKILL (9) gives 137, by SIGTERM (15) 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string plainTunnelConfig(int listenPort, int backendPort) {
  std::ostringstream json;
  json << "{\n  \"tunnels\": [\n    {\n"
       << "      \"listen\": {\"address\": \"127.0.0.1\", \"port\": " << listenPort << "},\n"
       << "      \"connect\": {\"address\": \"127.0.0.1\", \"port\": " << backendPort
       << ", \"timeout\": 5}\n"
       << "    }\n  ]\n}\n";
  return json.str();
}

Result<ScratchDir> ScratchDir::create() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one, as it would otherwise put the directory under
  // the root.
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  pattern += "/corvex-load-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return Error{"mkdtemp " + pattern + ": " + std::strerror(errno), errno};
  }
  return ScratchDir(name.data());
}

ScratchDir::~ScratchDir() {
  // A moved-from object has an empty path and must not remove the directory its successor owns.
  if (path_.empty()) return;
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        ::unlink(file(entry->d_name).c_str());
      }
    }
    ::closedir(dir);
  }
  ::rmdir(path_.c_str());
}

Status ScratchDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(file(name), std::ios::binary);
  out << content;
  // Closed before the check, so that a failure to flush the last buffered bytes is noticed.
  out.close();
  if (!out) return Error{"cannot write " + file(name)};
  return std::nullopt;
}

Result<TunnelProcess> TunnelProcess::start(const std::string& binary, const std::string& configPath,
                                           const std::string& logPath) {
  return spawn("corvex", {binary, "--foreground", "--mono", "--config", configPath}, logPath);
}

Result<TunnelProcess> TunnelProcess::spawn(const std::string& name, std::vector<std::string> args,
                                           const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: standard output must already be the log when
  // standard error is duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which stay unchanged until the spawn call
  // returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err =
      ::posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns its error number rather than setting errno.
  if (err != 0) return Error{"cannot start " + args.front() + ": " + std::strerror(err), err};
  return TunnelProcess(pid, name, logPath);
}

TunnelProcess::~TunnelProcess() {
  if (pid_ > 0) stop(2s);
}

std::optional<int> TunnelProcess::reap(bool block) {
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  // With WNOHANG, waitpid() returns 0 while the child still runs, which ends here as "nothing".
  if (done != pid_) return std::nullopt;
  // Once reaped, the id may be given to another process, so it is forgotten at once.
  pid_ = -1;
  return exitCode(status);
}

Status TunnelProcess::waitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Looked at before the port, so that a process that died on a bad configuration is reported
    // with its log instead of using up the whole limit.
    if (const auto ended = reap(false)) {
      return Error{name_ + " ended with status " + std::to_string(*ended) + ":\n" + log()};
    }
    if (accepts(port)) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return Error{name_ + " did not listen within the time limit:\n" + log()};
}

Result<int> TunnelProcess::stop(std::chrono::milliseconds grace) {
  // Also protects the kill() below: an id of -1 would signal every process this user may signal.
  if (pid_ <= 0) return Error{name_ + " is not running"};
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (const auto ended = reap(false)) return *ended;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  // Blocking is fine here, since SIGKILL can't be caught or ignored.
  if (const auto ended = reap(true)) return *ended;
  return Error{"cannot reap " + name_ + ": " + std::string(std::strerror(errno))};
}

Result<int> TunnelProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0 && Clock::now() < deadline) {
    if (const auto ended = reap(false)) return *ended;
    std::this_thread::sleep_for(10ms);
  }
  // Also reached when the process had been reaped before the call; stop() then returns its "is not
  // running" error.
  return stop(1s);
}

std::string TunnelProcess::log() const {
  std::ifstream file(logPath_);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace corvex::bench
