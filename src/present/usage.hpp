// The usage text of --help, the version banner and the process-id line.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::present {

/// The version banner, plain or coloured, starting with an empty line.
std::string versionText(bool mono, int buildNumber);

/// The usage text, always coloured. `execDir` is the program's directory, or
/// the error of looking it up, which selects a location line naming no
/// directory.
std::string usageText(const Result<std::string>& execDir);

/// The process-id line of --show-pid, plain or coloured, between empty lines.
std::string pidLine(int pid, bool mono);

/// The program's version, e.g. "1.1".
std::string_view versionNumber();

/// Writes the version banner to the standard output.
void showVersion(bool mono, int buildNumber);

/// Writes the usage text to the standard output; `program` is the name the
/// program was started by, used once to find its directory.
void showUsage(const std::string& program);

}  // namespace corvex::present
