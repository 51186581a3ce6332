// The service manager's hand-over of listening sockets, read from and
// written to its environment variables (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES): pure text work, without looking at the descriptors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// Handed-over descriptors start here, after the standard files.
inline constexpr int kFirstListenFd = 3;

/// One handed-over descriptor and the name it came with ("unknown" when
/// none was given, as service managers do).
struct ListenFd {
  int fd = -1;
  std::string name;
  bool operator==(const ListenFd&) const = default;
};

/// The variables as found; nothing for an unset one.
struct ListenVariables {
  std::optional<std::string> pid;
  std::optional<std::string> fds;
  std::optional<std::string> names;
};

/// The descriptors handed to the process `ownPid`. Nothing was handed over
/// (an empty list) when LISTEN_PID or LISTEN_FDS is unset or when LISTEN_PID
/// names another process: the variables were meant for a parent. A number
/// that is not a plain decimal, or a count that runs past the descriptor
/// range, is an error. Names are kept only when there is one per descriptor.
Result<std::vector<ListenFd>> parseListenFds(const ListenVariables& variables, int ownPid);

/// A tunnel's name as a descriptor name: printable ASCII without ':' (the
/// list's separator), at most 255 characters; anything else becomes '_'. An
/// empty name becomes "unknown".
std::string listenFdName(std::string_view name);

/// Names the handed-over descriptors whose socket files pass to the new
/// process with them: it removes them at its end, as the one that bound them
/// would have. A service manager's files are never listed.
inline constexpr std::string_view kOwnedFilesVariable = "CORVEX_OWNED_FDS";

/// The descriptor numbers of a comma-separated list; what is not a plain
/// decimal is skipped.
std::vector<int> parseDescriptorList(std::string_view text);
/// The list form of `fds`: "3,5".
std::string descriptorListText(const std::vector<int>& fds);

/// LISTEN_FDS and LISTEN_FDNAMES for handing `names.size()` descriptors
/// over, as "NAME=value" entries; LISTEN_PID is set by the spawn, which alone
/// knows the new process's id.
std::vector<std::string> listenEnvironment(const std::vector<std::string>& names);

}  // namespace corvex::platform
