// Sending state datagrams to the service manager's notify socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/files.hpp"
#include "platform/service_notify.hpp"

namespace corvex::platform {

Result<ServiceNotifier> ServiceNotifier::fromEnvironment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return ServiceNotifier();
  auto target = parseNotifyTarget(value);
  if (!target) return target.error();
  return ServiceNotifier(std::move(*target));
}

Status ServiceNotifier::send(std::string_view message) const {
  if (!target_) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target_->path.data(), target_->path.size());
  // An abstract name's length is part of the name: no terminating NUL.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target_->path.size() +
                                           (target_->path.front() == '\0' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("notify", "socket", errno);
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  const int sendErrno = errno;
  ::close(fd);
  if (sent < 0) return systemError("notify", "service manager", sendErrno);
  return std::nullopt;
}

}  // namespace corvex::platform
