// Which worker accepts on which of a tunnel's listening sockets.
#pragma once

#include <cstddef>
#include <vector>

namespace corvex::tunnel {

/// For `sockets` listening sockets of one listen side and `workers`
/// workers, the sockets each worker accepts on (by index), so that every
/// socket has a worker and every worker a socket: one each when the numbers
/// match (a group this run bound), fewer sockets shared round the workers
/// (worker w on socket w mod sockets: a single inherited socket is watched
/// by all), more sockets dealt round (socket s to worker s mod workers).
/// No sockets, or no workers: nothing to spread.
std::vector<std::vector<std::size_t>> socketsPerWorker(std::size_t sockets, std::size_t workers);

}  // namespace corvex::tunnel
