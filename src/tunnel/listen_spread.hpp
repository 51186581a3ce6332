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

/// How many relays the least busy worker serves for each relay more the
/// accepting worker may serve before it hands a client on.
inline constexpr std::int64_t kRelaysPerServeHereMargin = 8;

/// How many more relays than the least busy worker (which serves
/// `leastLive`) the accepting worker may serve and still keep a client: none
/// while few relays are live, where one relay more is a large share of a
/// worker's work and a few long relays would stay unevenly spread (the
/// system spreads new clients over a group's sockets at random); one more for
/// every kRelaysPerServeHereMargin then, as among many relays one more is
/// within the noise and many short ones come and go, so that handing them on
/// would buy nothing.
std::int64_t serveHereMargin(std::int64_t leastLive);

/// The worker that serves a client the worker `here` accepted, given the
/// relays each worker of the tunnel serves (`live`, counted from the accept
/// on): `here`, unless it serves more than serveHereMargin relays more than
/// the least busy worker, which then gets it (the first of them on a tie).
std::size_t servingWorker(std::span<const std::int64_t> live, std::size_t here);

}  // namespace corvex::tunnel
