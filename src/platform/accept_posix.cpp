// Taking one client off a listening socket in a single call.
#include <sys/socket.h>

#include <cerrno>

#include "platform/accept.hpp"

namespace corvex::platform {

int acceptClient(int listenFd, std::error_code& ec) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, std::system_category());
    return -1;
  }
}

}  // namespace corvex::platform
