// Files written by appending, such as a log, and the counts the process reports about itself.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace corvex::platform {

/// Opens `path` for appending, creating it with mode 0640 (less the umask);
/// the descriptor is closed on exec. Fails with "open <path>: <system text>".
Result<int> openForAppend(const std::string& path);

/// Closes a descriptor; errors are ignored.
void closeFd(int fd);

/// The number of descriptors the process holds open, 0 when unknown.
std::uint64_t openDescriptorCount();

/// The resident memory of the process in bytes, 0 when unknown.
std::uint64_t residentMemoryBytes();

}  // namespace corvex::platform
