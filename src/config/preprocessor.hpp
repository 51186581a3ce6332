// The configuration file preprocessor (comments, includes, continued lines) and line checker.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::config {

/// Gives the content of an included file by its resolved path, or the error
/// that ends preprocessing.
using IncludeReader = std::function<Result<std::string>(const std::string& path)>;

/// The deepest include nesting accepted; one more level is an error.
inline constexpr int kMaxIncludeDepth = 32;

/// Turns a configuration file text into plain JSON text. `fileName` is the
/// path the text was read from: relative includes are resolved against its
/// directory and checker messages name it. Fails with the first checker,
/// include or nested error; an include cycle or nesting deeper than
/// kMaxIncludeDepth fails naming the include line.
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const IncludeReader& readInclude);

/// As above, with included files read from disk by readConfigSource.
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName);

/// Checks one line about to be emitted against the text emitted before it in
/// the same file; fails with a message naming the line number and file.
Status checkJsonError(std::string_view textSoFar, std::string_view line,
                      const std::string& fileName, int lineNumber);

/// The whole content of a configuration or included file. Fails with the
/// status query's error, "<path> isn't a file" for a directory, or the read's
/// error; system errors keep their errno.
Result<std::string> readConfigSource(const std::string& path);

}  // namespace corvex::config
