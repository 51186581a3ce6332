// The start-up check of the tunnel keys that no other step reads before the
// tunnels run, so that a wrong value stops the start instead of every
// connection.
#pragma once

#include "config/model.hpp"
#include "core/failure.hpp"

namespace corvex::tunnel {

/// Fails, naming the first tunnel with an unusable value and why.
MaybeFailure checkTunnelSettings(const config::Config& config);

}  // namespace corvex::tunnel
