// readConfig: the --config file, or the first default file that exists.
#include "config/loader.hpp"

#include "core/exit_status.hpp"
#include "platform/command.hpp"
#include "platform/files.hpp"

namespace corvex::config {

namespace {

LoadedConfig readNamedConfig(const std::string& configOption, const report::Reporter& reporter) {
  LoadedConfig loaded;
  loaded.configPath = configOption;
  auto absolute = platform::absolutePath(configOption);
  if (!absolute) {
    reporter.abort(absolute.error(), kExitMisuse,
                   "Cannot get the absolute path to configuration file: %s.", {configOption});
  }
  if (auto err = loaded.config.ReadConfigFile(*absolute)) {
    reporter.abort(*err, kExitConfigFile, "Failed to read configuration file: %s.", {*absolute});
  }
  return loaded;
}

// Reads the default file in `dir`. True when it was read; false when it (or a
// file it includes) does not exist, so the search goes on.
bool tryDefaultFile(const std::string& dir, LoadedConfig& loaded,
                    const report::Reporter& reporter) {
  const std::string path = platform::joinPath(dir, kDefaultConfigName);
  const Status err = loaded.config.ReadConfigFile(path);
  if (!err) {
    loaded.configPath = path;
    return true;
  }
  if (platform::isNotFound(*err)) return false;
  reporter.abort(*err, kExitConfigFile, "Failed to read configuration file: %s.", {path});
}

}  // namespace

LoadedConfig readConfig(const std::string& configOption, const std::string& program,
                        const report::Reporter& reporter) {
  if (!configOption.empty()) return readNamedConfig(configOption, reporter);

  LoadedConfig loaded;
  if (auto home = HomeDir(); !home) {
    reporter.warn(home.error(), "Failed to fetch home path.");
  } else if (tryDefaultFile(*home, loaded, reporter)) {
    return loaded;
  }
  if (auto execDir = ExecDir(program); !execDir) {
    reporter.warn(execDir.error(), "Failed to fetch executable path.");
  } else if (tryDefaultFile(*execDir, loaded, reporter)) {
    return loaded;
  }
  reporter.abort(kExitSettings, "Cannot find configuration file.");
}

}  // namespace corvex::config
