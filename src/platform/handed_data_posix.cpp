// Data handed to a child through an inherited memfd, sealed before it starts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/handed_data.hpp"

namespace corvex::platform {

Result<int> sealedMemoryFile(std::string_view data, const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return systemError("memfd_create", name, errno);
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return systemError("write", name, err);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int err = errno;
    ::close(fd);
    return systemError("seal", name, err);
  }
  return fd;
}

Result<std::optional<int>> takeDescriptorFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::optional<int>();
  const std::string text(value);
  ::unsetenv(name);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    return Error{std::string(name) + ": \"" + text + "\" is no descriptor number"};
  }
  return std::optional<int>(fd);
}

Result<std::string> readAndClose(int fd) {
  const std::string subject = "descriptor " + std::to_string(fd);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return systemError("seek", subject, err);
  }
  Result<std::string> content = readToEnd(fd, "read", subject);
  ::close(fd);
  return content;
}

}  // namespace corvex::platform
