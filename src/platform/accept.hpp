// Taking one client off a listening socket in a single call.
#pragma once

#include <system_error>

namespace corvex::platform {

/// Accepts one client from the listening socket `listenFd` with its
/// descriptor already non-blocking and close-on-exec (accept4), so that
/// nothing has to be set on it afterwards. Returns the descriptor, or -1
/// with `ec` set: EAGAIN when no client waits, else why the accept failed.
int acceptClient(int listenFd, std::error_code& ec);

}  // namespace corvex::platform
