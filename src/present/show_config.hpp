// The --showcfg display: the configuration file as written, pass phrases masked.
#pragma once

#include <string>

#include "config/model.hpp"
#include "core/failure.hpp"

namespace corvex::present {

/// The display width of the configuration display.
inline constexpr int kDisplayWidth = 120;

/// Makes every absent certs and ca list of each tunnel's two sides present
/// and empty, so that they show as [] rather than null.
void fillEmptyLists(config::written::Config& config);

/// Replaces each pass phrase that is not blank (after trimming white space)
/// with as many "*" as it has bytes.
void maskPassphrases(config::written::Config& config);

/// The heading line and the record as indented JSON laid out for the
/// console: coloured, or plain with `mono`. Lists are filled in and, unless
/// `showPassphrase`, pass phrases masked first.
std::string configDisplay(config::written::Config config, const std::string& configPath,
                          bool showPassphrase, bool mono);

/// Reads the file at `configPath` again, preprocesses and decodes it in the
/// written form and writes its display to the standard output. A file that
/// cannot be read, preprocessed or decoded gives the failure to report
/// (status 3) and shows nothing.
MaybeFailure showConfig(const std::string& configPath, bool showPassphrase, bool mono);

}  // namespace corvex::present
