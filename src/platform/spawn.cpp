// Starting a detached child with posix_spawn and a new session.
#include "platform/spawn.hpp"

#include <spawn.h>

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

}  // namespace

Result<int> spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return spawnError(program, rc);
  // A session of its own keeps the child out of the terminal's job control,
  // so the launcher's shell and Ctrl-C no longer reach it.
  int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> texts = args;
    const auto argv = argumentPointers(texts);
    rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  }
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawnError(program, rc);
  return static_cast<int>(pid);
}

}  // namespace corvex::platform
