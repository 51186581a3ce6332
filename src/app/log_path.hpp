// The connection log's path as the process that runs the tunnels opens it.
#pragma once

#include <string>

#include "config/model.hpp"
#include "core/failure.hpp"

namespace corvex::app {

/// Makes the log's path absolute (a relative path is read from the
/// configuration file's directory, like certificate paths) and proves that
/// it opens for appending, so that a launch never hands over, and a reload
/// never takes, a log that cannot be written.
MaybeFailure prepareLog(config::Config& config, const std::string& configPath);

}  // namespace corvex::app
