// Encoding the configuration records as JSON, compact or indented.
#pragma once

#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::config {

/// Encodes every field in declared order, leaving out optional keys that are
/// absent. An empty `indentUnit` gives compact
/// JSON; otherwise each member and element stands on its own line, indented
/// by one unit per depth, with no newline after the final brace.
std::string encodeConfig(const Config& config, std::string_view indentUnit = {});
std::string encodeWrittenConfig(const written::Config& config, std::string_view indentUnit = {});

}  // namespace corvex::config
