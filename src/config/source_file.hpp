// Reading a configuration or included file.
#pragma once

#include <string>

#include "core/error.hpp"

namespace corvex::config {

/// The whole content of a configuration or included file. Fails with the
/// status query's error, "<path> isn't a file" for a directory, or the read's
/// error; system errors keep their errno.
Result<std::string> readConfigSource(const std::string& path);

}  // namespace corvex::config
