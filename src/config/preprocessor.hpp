// The configuration file preprocessor: comments, includes, continued lines.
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

}  // namespace corvex::config
