// Which worker accepts on which of a tunnel's listening sockets.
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

}  // namespace corvex::tunnel
