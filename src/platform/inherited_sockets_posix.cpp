// Taking the handed-over listening sockets from the environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/inherited_sockets.hpp"
#include "platform/listen_fds.hpp"

namespace corvex::platform {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int intOption(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

std::string numericIp(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return {};
  return text;
}

// What the socket is bound to; the family stays 0 for a descriptor that is
// no socket (or none at all).
void describe(InheritedSocket& socket) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return;
  socket.family = bound.ss_family;
  socket.stream = intOption(socket.fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM;
  socket.listening = intOption(socket.fd, SOL_SOCKET, SO_ACCEPTCONN) == 1;
  if (bound.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
    socket.ip = numericIp(AF_INET, &in.sin_addr);
    socket.port = ntohs(in.sin_port);
  } else if (bound.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
    socket.ip = numericIp(AF_INET6, &in6.sin6_addr);
    socket.port = ntohs(in6.sin6_port);
    socket.v6only = intOption(socket.fd, IPPROTO_IPV6, IPV6_V6ONLY) == 1;
  } else if (bound.ss_family == AF_UNIX) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(bound);
    const std::size_t room = size - offsetof(sockaddr_un, sun_path);
    socket.path.assign(un.sun_path, ::strnlen(un.sun_path, room));
  }
}

}  // namespace

InheritedSockets takeInheritedSockets() {
  const ListenVariables variables{variable("LISTEN_PID"), variable("LISTEN_FDS"),
                                  variable("LISTEN_FDNAMES")};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  const std::string ownedName(kOwnedFilesVariable);
  const std::vector<int> owned = parseDescriptorList(variable(ownedName.c_str()).value_or(""));
  ::unsetenv(ownedName.c_str());
  InheritedSockets taken;
  auto handed = parseListenFds(variables, static_cast<int>(::getpid()));
  if (!handed) {
    taken.problem = handed.error();
    return taken;
  }
  for (const ListenFd& fd : *handed) {
    const int flags = ::fcntl(fd.fd, F_GETFD);
    if (flags < 0) continue;  // not open: nothing to take or close
    ::fcntl(fd.fd, F_SETFD, flags | FD_CLOEXEC);
    InheritedSocket socket;
    socket.fd = fd.fd;
    socket.name = fd.name;
    describe(socket);
    socket.ownsFile =
        socket.family == AF_UNIX && std::find(owned.begin(), owned.end(), fd.fd) != owned.end();
    taken.sockets.push_back(std::move(socket));
  }
  return taken;
}

}  // namespace corvex::platform
