// readConfig: the --config file, or the first default file that exists.
#include "config/loader.hpp"

#include "config/host_dirs.hpp"
#include "core/exit_status.hpp"
#include "platform/command.hpp"
#include "platform/files.hpp"

namespace corvex::config {

namespace {

Failure unreadable(const std::string& path, const Error& err) {
  return Failure(kExitConfigFile, "Failed to read configuration file: %s.", {path}, err);
}

Checked<LoadedConfig> readNamedConfig(const std::string& configOption) {
  LoadedConfig loaded;
  loaded.configPath = configOption;
  auto absolute = platform::absolutePath(configOption);
  if (!absolute) {
    return Failure(kExitMisuse, "Cannot get the absolute path to configuration file: %s.",
                   {configOption}, absolute.error());
  }
  if (auto err = loaded.config.ReadConfigFile(*absolute)) return unreadable(*absolute, *err);
  return loaded;
}

// Reads the default file in `dir`. True when it was read; false when it (or a
// file it includes) does not exist, so the search goes on.
Checked<bool> tryDefaultFile(const std::string& dir, LoadedConfig& loaded) {
  const std::string path = platform::joinPath(dir, kDefaultConfigName);
  const Status err = loaded.config.ReadConfigFile(path);
  if (!err) {
    loaded.configPath = path;
    return true;
  }
  if (platform::isNotFound(*err)) return false;
  return unreadable(path, *err);
}

}  // namespace

Checked<LoadedConfig> readConfig(const std::string& configOption, const std::string& program,
                                 const Notices& notices) {
  if (!configOption.empty()) return readNamedConfig(configOption);

  LoadedConfig loaded;
  if (auto home = HomeDir(); !home) {
    notices.warn(home.error(), "Failed to fetch home path.");
  } else {
    const Checked<bool> found = tryDefaultFile(*home, loaded);
    if (!found) return found.error();
    if (*found) return loaded;
  }
  if (auto execDir = ExecDir(program); !execDir) {
    notices.warn(execDir.error(), "Failed to fetch executable path.");
  } else {
    const Checked<bool> found = tryDefaultFile(*execDir, loaded);
    if (!found) return found.error();
    if (*found) return loaded;
  }
  return Failure(kExitSettings, "Cannot find configuration file.");
}

}  // namespace corvex::config
