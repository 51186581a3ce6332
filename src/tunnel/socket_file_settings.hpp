// A tunnel's socket file keys taken apart: the path each side uses in place
// of its address and port, and the permissions of the listening file.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::tunnel {

/// The longest socket file path the system takes: sun_path less its
/// terminating zero byte.
extern const std::size_t kMaxSocketPath;

/// The permission bits of `unix-mode`: one to four octal digits ("0660",
/// "660", "0"), at most 0777. Fails with the reason for anything else: a
/// sign, spaces, "0o", set-id or sticky bits (they mean nothing on a socket
/// file).
Result<unsigned> parseUnixMode(std::string_view text);

/// The permissions to give the listening socket file: nothing when
/// `unix-mode` is absent or empty (the file keeps what the umask leaves).
Result<std::optional<unsigned>> unixMode(const config::Optional<std::string>& text);

/// The start-time check of both sides' socket file keys: a path the system
/// cannot bind or dial, or unix-mode text that is no mode. A unix-mode given
/// without a listen path is checked all the same, and otherwise unused.
Status checkSocketFiles(const config::Tunnel& tunnel);

}  // namespace corvex::tunnel
