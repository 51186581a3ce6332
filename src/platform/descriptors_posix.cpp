// The process's descriptors: their limit, pipes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptors.hpp"

namespace corvex::platform {

namespace {

// Lifts the soft descriptor limit to the hard one, skipping the second system call when they are
// already equal. A failing call's errno goes to limitError as an argument, which keeps it in the
// Error.
Error limitError(const char* call, int code) {
  return Error{std::string(call) + ": " + std::strerror(code), code};
}

}  // namespace

Status raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limitError("getrlimit", errno);
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return limitError("setrlimit", errno);
  return std::nullopt;
}

Result<int> duplicateDescriptor(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return limitError("fcntl", errno);
  return copy;
}

Result<std::array<int, 2>> makePipe() {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return limitError("pipe", errno);
  return ends;
}

}  // namespace corvex::platform
