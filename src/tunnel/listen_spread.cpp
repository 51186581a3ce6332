// Which worker accepts on which of a tunnel's listening sockets, and which
// serves a client it accepted.
#include "tunnel/listen_spread.hpp"

#include <algorithm>

namespace corvex::tunnel {

std::vector<std::vector<std::size_t>> socketsPerWorker(std::size_t sockets, std::size_t workers) {
  if (sockets == 0 || workers == 0) return {};
  std::vector<std::vector<std::size_t>> spread(workers);
  const std::size_t rounds = std::max(sockets, workers);
  for (std::size_t i = 0; i < rounds; ++i) spread[i % workers].push_back(i % sockets);
  return spread;
}

std::int64_t serveHereMargin(std::int64_t leastLive) {
  return std::max<std::int64_t>(leastLive, 0) / kRelaysPerServeHereMargin;
}

std::size_t servingWorker(std::span<const std::int64_t> live, std::size_t here) {
  if (here >= live.size()) return here;
  const auto least = std::min_element(live.begin(), live.end());
  if (live[here] - *least <= serveHereMargin(*least)) return here;
  return static_cast<std::size_t>(least - live.begin());
}

}  // namespace corvex::tunnel
