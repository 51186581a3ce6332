/*
 * Checks a tunnel's socket file keys and turns the text of unix-mode into permission bits.
 * checkSocketFiles looks at the listen path, the connect path and the mode in that order and
 * returns the first error. unixMode settles absent and empty text itself and leaves the rest to
 * parseUnixMode, whose error passes through unchanged.
 */
#include "tunnel/socket_file_settings.hpp"

#include <sys/un.h>

namespace corvex::tunnel {

const std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

namespace {

constexpr std::size_t kMaxModeDigits = 4;
constexpr unsigned kMaxMode = 0777;

Error modeError(std::string_view text) {
  return Error{"unix-mode must be octal permissions from \"0\" to \"0777\", not \"" +
               std::string(text) + "\""};
}

Status checkPath(const config::Optional<std::string>& unixKey, const char* side) {
  const std::string* path = config::socketFile(unixKey);
  if (path == nullptr || path->size() <= kMaxSocketPath) return std::nullopt;
  return Error{std::string(side) + " unix: the path has " + std::to_string(path->size()) +
               " bytes, a socket file's may have " + std::to_string(kMaxSocketPath) + ": \"" +
               *path + "\""};
}

}  // namespace

Result<unsigned> parseUnixMode(std::string_view text) {
  if (text.empty() || text.size() > kMaxModeDigits) return modeError(text);
  unsigned mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return modeError(text);
    // "640" goes 6, then 6 * 8 + 4 = 52, then 52 * 8 + 0 = 416, which is 0640. Four digits reach
    // 4095 at most, so this cannot overflow.
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  // Four digits can pass the loop and still be too large: "1777" gives 1023, above 511.
  if (mode > kMaxMode) return modeError(text);
  return mode;
}

Result<std::optional<unsigned>> unixMode(const config::Optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<unsigned>();
  Result<unsigned> mode = parseUnixMode(*text);
  if (!mode) return mode.error();
  return std::optional<unsigned>(*mode);
}

Status checkSocketFiles(const config::Tunnel& tunnel) {
  if (Status failed = checkPath(tunnel.Listen.Unix, "listen")) return failed;
  if (Status failed = checkPath(tunnel.Connect.Unix, "connect")) return failed;
  if (auto mode = unixMode(tunnel.Listen.UnixMode); !mode) return mode.error();
  return std::nullopt;
}

}  // namespace corvex::tunnel
