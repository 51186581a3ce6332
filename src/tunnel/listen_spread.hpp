// Which worker accepts on which of a tunnel's listening sockets, and which
// serves a client it accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

/// How many more relays than the least busy worker the accepting worker may
/// serve before it hands a client on: the system spreads new clients over
/// the sockets of a group at random, which leaves a few long relays unevenly
/// spread, and one client more is within the noise of short ones.
inline constexpr std::int64_t kServeHereMargin = 1;

/// The worker that serves a client the worker `here` accepted, given the
/// relays each worker of the tunnel serves (`live`): `here`, unless it
/// serves more than kServeHereMargin relays more than the least busy
/// worker, which then gets it (the first of them on a tie).
std::size_t servingWorker(std::span<const std::int64_t> live, std::size_t here);

}  // namespace corvex::tunnel
