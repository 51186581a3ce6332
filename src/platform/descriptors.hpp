// The process's descriptors: their limit, pipes.
#pragma once

#include <array>

#include "core/error.hpp"

namespace corvex::platform {

/// Raises the soft limit of open descriptors to the hard limit, as servers
/// do: the usual soft limit of 1024 would cap a tunnel at about 500 relays.
/// Fails with "setrlimit: <system text>" (or getrlimit) and leaves the
/// limit as it was.
Status raiseDescriptorLimit();

/// A second descriptor of the same open file, close-on-exec.
Result<int> duplicateDescriptor(int fd);

/// A pipe, both ends close-on-exec: the read end first.
Result<std::array<int, 2>> makePipe();

}  // namespace corvex::platform
