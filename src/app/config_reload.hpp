// Reading the configuration file again for a running service, through every
// check of a start.
#pragma once

#include <string>
#include <string_view>

#include "core/notice.hpp"
#include "tunnel/reload.hpp"

namespace corvex::app {

/// Tells the background child where the configuration file it was started
/// from lies: the child is handed a temporary copy, which it removes at
/// once. Set by the launcher for the child only, and taken out of the
/// child's environment as it starts. Internal: not for users to set.
inline constexpr std::string_view kConfigFileVariable = "CORVEX_CONFIG_FILE";

/// Reads the file at `path` (absolute) again as a start would: decoding
/// with includes, the tunnel settings, every certificate, key and CA file
/// (pass phrases given at start reused, never a prompt), the ticket key
/// files and the log. Each
/// problem is handed to `notices`.
tunnel::ConfigSource configFileSource(const std::string& path, const Notices& notices);

}  // namespace corvex::app
