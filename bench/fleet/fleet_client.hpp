// The fleet load client: TLS connections through a balancer on one epoll
// loop, every byte echoed and checked, sessions offered again when asked.
#pragma once

#include <atomic>

#include "core/error.hpp"
#include "fleet/fleet_options.hpp"
#include "fleet/fleet_tally.hpp"

namespace corvex::bench {

/// Runs the load `options` describe. Once `stop` is set, no connection is
/// started and the ones under way finish (within the per-connection bound).
Result<FleetTally> runFleetLoad(const FleetOptions& options, const std::atomic<bool>& stop);

}  // namespace corvex::bench
