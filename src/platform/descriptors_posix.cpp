// The process's limit of open descriptors.
#include <sys/resource.h>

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

}  // namespace corvex::platform
