// Ticket key reload: one running tunnel's key file read again and its keys
// swapped, for the tickets issued and accepted from then on.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// Reads the tunnel's ticket key file again (the path as the running record
/// holds it) and puts its keys in place of the current ones; live sessions
/// and every context of the tunnel use them at once. A file that cannot be
/// read or holds a bad line leaves the current keys, and is the error
/// returned. Nothing for a tunnel without ticket keys.
std::optional<Status> reloadTicketKeys(TunnelState& state);

}  // namespace corvex::tunnel
