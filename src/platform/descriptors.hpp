// The process's limit of open descriptors.
#pragma once

#include "core/error.hpp"

namespace corvex::platform {

/// Raises the soft limit of open descriptors to the hard limit, as servers
/// do: the usual soft limit of 1024 would cap a tunnel at about 500 relays.
/// Fails with "setrlimit: <system text>" (or getrlimit) and leaves the
/// limit as it was.
Status raiseDescriptorLimit();

}  // namespace corvex::platform
