// The service manager's notify socket address and its messages: pure text
// work.
#include "platform/notify_target.hpp"

#include <sys/un.h>

namespace corvex::platform {

Result<NotifyTarget> parseNotifyTarget(std::string_view value) {
  constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path);
  if (value.empty()) return Error{"NOTIFY_SOCKET is empty"};
  if (value.front() != '/' && value.front() != '@') {
    return Error{"NOTIFY_SOCKET is neither an absolute path nor an abstract name: \"" +
                 std::string(value) + "\""};
  }
  // A path needs room for its terminating NUL; an abstract name has none.
  const bool abstract = value.front() == '@';
  if (value.size() > (abstract ? kRoom : kRoom - 1) || value.size() < 2) {
    return Error{"NOTIFY_SOCKET does not fit a socket address: \"" + std::string(value) + "\""};
  }
  std::string path(value);
  if (abstract) path.front() = '\0';
  return NotifyTarget{std::move(path)};
}

std::string notifyMainProcess(int pid) {
  return "MAINPID=" + std::to_string(pid) + "\n" + std::string(kNotifyReady);
}

}  // namespace corvex::platform
