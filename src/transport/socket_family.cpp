/*
 * Asks the kernel about a socket descriptor's domain and its peer's address, with failures folded
 * into the plain answers false and "unix".
 */
#include "transport/socket_family.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace corvex::transport {

bool isUnixSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

std::string unixPeerText(int fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unix";
  const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
  // An unbound peer's address holds the family alone, leaving no path to read.
  if (length <= pathOffset) return "unix";
  const char* path = peer.sun_path;
  const std::size_t room = length - pathOffset;
  // An abstract name starts with a zero byte and is not terminated.
  if (path[0] == '\0') return "unix:@" + std::string(path + 1, room - 1);
  // The length may count a terminator: "/run/a" can give room 7, and strnlen cuts it to 6.
  return "unix:" + std::string(path, ::strnlen(path, room));
}

}  // namespace corvex::transport
