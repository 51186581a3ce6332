// Telling the service manager about the run's state through its notify
// socket (NOTIFY_SOCKET), without its client library.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/notify_target.hpp"

namespace corvex::platform {

/// The notify socket named by NOTIFY_SOCKET, when there is one. The variable
/// stays set: a process that takes over the service later needs it too.
class ServiceNotifier {
 public:
  /// No notify socket: every send does nothing.
  ServiceNotifier() = default;
  explicit ServiceNotifier(NotifyTarget target) : target_(std::move(target)) {}
  /// The target of NOTIFY_SOCKET; none when it is unset. A value that names
  /// no socket address is an error.
  static Result<ServiceNotifier> fromEnvironment();

  bool enabled() const { return target_.has_value(); }
  /// Sends `message` as one datagram; does nothing without a target.
  Status send(std::string_view message) const;

 private:
  std::optional<NotifyTarget> target_;
};

}  // namespace corvex::platform
