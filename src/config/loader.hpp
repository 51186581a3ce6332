// Locating and reading the configuration file at start-up; HomeDir and ExecDir.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/failure.hpp"
#include "core/notice.hpp"

namespace corvex::config {

/// The file name looked for in the default locations.
inline constexpr std::string_view kDefaultConfigName = "corvex.json";

struct LoadedConfig {
  Config config;
  /// The --config value as typed, or the joined path of the default file read.
  std::string configPath;
};

/// Reads the file named by `configOption`, or when that is empty the first
/// default file found ("corvex.json" in the home directory, then beside the
/// executable `program`). The failure to report: status 1 when the option
/// cannot be made absolute, 3 when a file cannot be read, preprocessed or
/// decoded, 2 when no default file exists. Look-up problems on the way are
/// handed to `notices`.
Checked<LoadedConfig> readConfig(const std::string& configOption, const std::string& program,
                                 const Notices& notices);

}  // namespace corvex::config
