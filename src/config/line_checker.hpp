// The heuristic line checker: a line's first byte against the last byte of
// the text so far.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::config {

/// Checks one line about to be emitted against the text emitted before it in
/// the same file; fails with a message naming the line number and file.
Status checkJsonError(std::string_view textSoFar, std::string_view line,
                      const std::string& fileName, int lineNumber);

}  // namespace corvex::config
