// Which worker accepts on which listening socket.
#include "tunnel/listen_spread.hpp"

#include <gtest/gtest.h>

namespace corvex::tunnel {
namespace {

using Spread = std::vector<std::vector<std::size_t>>;

TEST(ListenSpread, EverySocketHasAWorkerAndEveryWorkerASocket) {
  struct Case {
    std::size_t sockets;
    std::size_t workers;
    Spread expected;
  };
  const Case cases[] = {
      {1, 1, {{0}}},
      {3, 3, {{0}, {1}, {2}}},      // a group bound here: one each
      {1, 3, {{0}, {0}, {0}}},      // one inherited socket watched by all
      {2, 3, {{0}, {1}, {0}}},      // fewer sockets shared round
      {5, 2, {{0, 2, 4}, {1, 3}}},  // a larger group handed over: dealt round
      {0, 2, {}},
      {2, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socketsPerWorker(c.sockets, c.workers), c.expected)
        << c.sockets << " sockets, " << c.workers << " workers";
  }
}

}  // namespace
}  // namespace corvex::tunnel
