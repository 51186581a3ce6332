// The process environment: a value read once and taken out of it.
#include <cstdlib>

#include "platform/environment.hpp"

namespace corvex::platform {

std::optional<std::string> takeEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  std::optional<std::string> taken;
  if (value != nullptr && *value != '\0') taken = value;
  ::unsetenv(name.c_str());
  return taken;
}

}  // namespace corvex::platform
