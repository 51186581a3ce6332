// Data a process hands to a child it starts through an inherited descriptor,
// so that a secret reaches the child without lying in any file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::platform {

/// An anonymous file in memory (on no file system, gone with its last
/// descriptor) holding `data` and sealed, so the reader gets exactly what was
/// written. The descriptor is closed on exec; spawnDetached hands it to the
/// one child meant to have it. `name` shows in /proc only.
Result<int> sealedMemoryFile(std::string_view data, const char* name);

/// The descriptor number the environment variable `name` holds, taken out of
/// the environment so that no process started later inherits the name.
/// Nothing when the variable is unset; an error for a value that is no
/// descriptor number.
Result<std::optional<int>> takeDescriptorFromEnv(const char* name);

/// The whole content of `fd` from its start, then `fd` closed in any case.
Result<std::string> readAndClose(int fd);

}  // namespace corvex::platform
