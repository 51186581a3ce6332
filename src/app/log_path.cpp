// The connection log's path as the process that runs the tunnels opens it.
#include "app/log_path.hpp"

#include "core/exit_status.hpp"
#include "platform/append_file.hpp"
#include "platform/files.hpp"
#include "tls/load_files.hpp"

namespace corvex::app {

MaybeFailure prepareLog(config::Config& config, const std::string& configPath) {
  if (!config.Log) return std::nullopt;
  const std::string written = *config.Log;
  // The path as written is kept for the error messages, while the resolved one is what gets
  // opened.
  auto absolute = platform::absolutePath(tls::resolveCertPath(written, configPath));
  if (!absolute)
    return Failure(kExitSettings, "Failed to open log file: %s.", {written}, absolute.error());
  auto fd = platform::openForAppend(*absolute);
  if (!fd) return Failure(kExitSettings, "Failed to open log file: %s.", {written}, fd.error());
  // Opening was only the test; openLog opens the file again in the process that runs the tunnels.
  platform::closeFd(*fd);
  // Stored only after the open succeeded, so a failure leaves `Log` as it was.
  config.Log = *absolute;
  return std::nullopt;
}

}  // namespace corvex::app
