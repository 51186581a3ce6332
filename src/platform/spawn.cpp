// Starting a detached child with posix_spawn and a new session.
#include "platform/spawn.hpp"

#include <spawn.h>

#include <string_view>

#include "platform/files.hpp"

extern char** environ;

namespace corvex::platform {

namespace {

// posix_spawn wants mutable C strings; the texts outlive the call.
std::vector<char*> argumentPointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

Error spawnError(const std::string& program, int err) { return systemError("start", program, err); }

// The caller's environment, with the passed descriptor's variable in place
// of any it had.
std::vector<std::string> childEnvironment(const PassedDescriptor& passed) {
  std::vector<std::string> texts;
  const std::string prefix = passed.variable + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) texts.emplace_back(*entry);
  }
  texts.push_back(prefix + std::to_string(passed.fd));
  return texts;
}

}  // namespace

Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const PassedDescriptor* passed) {
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return spawnError(program, rc);
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::posix_spawnattr_destroy(&attr);
    return spawnError(program, rc);
  }
  // A session of its own keeps the child out of the terminal's job control,
  // so the launcher's shell and Ctrl-C no longer reach it.
  int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // A descriptor duplicated onto itself loses close-on-exec in the child
  // only; the launcher's own copy keeps it.
  if (rc == 0 && passed) rc = ::posix_spawn_file_actions_adddup2(&actions, passed->fd, passed->fd);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> texts = args;
    const auto argv = argumentPointers(texts);
    std::vector<std::string> environment =
        passed ? childEnvironment(*passed) : std::vector<std::string>();
    const auto envp = argumentPointers(environment);
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                       passed ? envp.data() : environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawnError(program, rc);
  return static_cast<int>(pid);
}

}  // namespace corvex::platform
