// The service manager's notify socket: where NOTIFY_SOCKET points, and the
// state messages sent there. Pure text work.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::platform {

/// A datagram socket address of the AF_UNIX family: a file path, or an
/// abstract name (written with a leading '@', which stands for the NUL byte
/// the kernel wants).
struct NotifyTarget {
  std::string path;  // the bytes of sun_path; an abstract name starts with '\0'
  bool operator==(const NotifyTarget&) const = default;
};

/// The target of a NOTIFY_SOCKET value: an absolute path or "@name". Fails
/// for anything else (an empty value, a relative path, a name too long for
/// sun_path, or the "vsock:" form, which this program does not speak).
Result<NotifyTarget> parseNotifyTarget(std::string_view value);

/// The messages: the start is complete; a reload or upgrade runs; the
/// process `pid` is the service's main process from now on, and ready; the
/// drain before the end has begun.
inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyReloading = "RELOADING=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";
std::string notifyMainProcess(int pid);

}  // namespace corvex::platform
