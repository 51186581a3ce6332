// The inherited pipe of a copy started by an upgrade.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/ready_channel.hpp"
#include "platform/ready_report.hpp"

namespace corvex::platform {

std::shared_ptr<ReadyChannel> ReadyChannel::take() {
  const std::string name(kReadyFdVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return nullptr;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(name.c_str());
  if (ec != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return nullptr;
  struct stat found {};
  if (::fstat(fd, &found) != 0 || !S_ISFIFO(found.st_mode)) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<ReadyChannel>(fd);
}

ReadyChannel::~ReadyChannel() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void ReadyChannel::ready() { sendAndClose(readyLine()); }

void ReadyChannel::failed(std::string_view reason) { sendAndClose(failedLine(reason)); }

void ReadyChannel::sendAndClose(const std::string& line) {
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // One short line fits the pipe's buffer whole; a reader gone is no matter.
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace corvex::platform
