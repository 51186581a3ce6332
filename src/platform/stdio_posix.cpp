// Unbuffered writes to the standard output and error, and the immediate exit.
#include <unistd.h>

#include <cerrno>

#include "platform/stdio.hpp"

namespace corvex::platform {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }
void writeFd(int fd, std::string_view text) { writeAll(fd, text); }

void exitNow(int status) { ::_exit(status); }

}  // namespace corvex::platform
