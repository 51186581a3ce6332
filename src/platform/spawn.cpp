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

// The caller's environment with `added` ("NAME=value") in place of any
// variables of the same names.
std::vector<std::string> childEnvironment(const std::vector<std::string>& added) {
  const auto replaced = [&added](std::string_view entry) {
    for (const std::string& text : added) {
      const std::string_view name = std::string_view(text).substr(0, text.find('=') + 1);
      if (entry.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(*entry)) texts.emplace_back(*entry);
  }
  texts.insert(texts.end(), added.begin(), added.end());
  return texts;
}

}  // namespace

Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args,
                          const PassedDescriptor* passed,
                          const std::vector<std::string>& extraEnvironment) {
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
    std::vector<std::string> added = extraEnvironment;
    if (passed) added.push_back(passed->variable + "=" + std::to_string(passed->fd));
    std::vector<std::string> environment = childEnvironment(added);
    const auto envp = argumentPointers(environment);
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                       added.empty() ? environ : envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawnError(program, rc);
  return static_cast<int>(pid);
}

}  // namespace corvex::platform
