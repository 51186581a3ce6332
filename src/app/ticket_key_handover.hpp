// The ticket keys a launch hands to the background child: their bytes, apart
// from the configuration file, which never holds them.
#pragma once

#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::app {

/// The environment variable that names the descriptor of the keys.
inline constexpr const char* kTicketKeysVariable = "CORVEX_TICKET_KEYS_FD";

/// True when some tunnel of `config` names a ticket key file.
bool namesTicketKeyFile(const config::Config& config);

/// Every tunnel's keys in order: per key, the tunnel's index (4 bytes, most
/// significant first) and the key's bytes; empty when no tunnel has keys.
std::string encodeTicketKeys(const config::Config& config);

/// Puts the keys of `bytes` into the tunnels of `config`. Fails when the
/// bytes are cut short, name a tunnel that has no ticket key file, or leave
/// such a tunnel without keys.
Status decodeTicketKeys(std::string_view bytes, config::Config& config);

}  // namespace corvex::app
