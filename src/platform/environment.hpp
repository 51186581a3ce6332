// The process environment: a value read once and taken out of it.
#pragma once

#include <optional>
#include <string>

namespace corvex::platform {

/// The value of the environment variable `name`, removed from this
/// process's environment so that nothing it starts inherits it; nothing
/// when it is unset or empty.
std::optional<std::string> takeEnvironment(const std::string& name);

}  // namespace corvex::platform
