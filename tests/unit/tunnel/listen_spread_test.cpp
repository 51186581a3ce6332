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

TEST(ServingWorker, TheAcceptingWorkerServesUnlessClearlyBusier) {
  struct Case {
    std::vector<std::int64_t> live;
    std::size_t here;
    std::size_t serving;
  };
  const Case cases[] = {
      {{0, 0}, 0, 0},    {{1, 0}, 0, 0},               // one more is within the margin
      {{2, 0}, 0, 1},                                  // two more: the least busy serves
      {{9, 7, 8}, 0, 1},                               // the least busy of several
      {{3, 1, 1}, 0, 1},                               // the first of a tie
      {{5, 5}, 1, 1},    {{0, 4}, 1, 0}, {{7}, 0, 0},  // a single worker always serves
      {{1, 1}, 5, 5},  // a worker the count does not know keeps its client
  };
  for (const Case& c : cases) {
    EXPECT_EQ(servingWorker(c.live, c.here), c.serving) << "here " << c.here;
  }
}

}  // namespace
}  // namespace corvex::tunnel
