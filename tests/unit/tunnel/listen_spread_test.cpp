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

TEST(ServingWorker, TheAcceptingWorkerServesUnlessBusierByMoreThanTheMarginOfItsLoad) {
  struct Case {
    std::vector<std::int64_t> live;
    std::size_t here;
    std::size_t serving;
  };
  const Case cases[] = {
      {{0, 0}, 0, 0},    {{5, 5}, 1, 1},    // even: the accepting worker serves
      {{1, 0}, 0, 1},    {{8, 7}, 0, 1},    // few live: strictly even
      {{7, 8}, 0, 0},    {{0, 4}, 1, 0},    // the less busy one serves its own
      {{9, 8}, 0, 0},    {{10, 8}, 0, 1},   // from 8 on the least busy: one more
      {{18, 16}, 0, 0},  {{19, 16}, 0, 1},  // from 16 on: two more
      {{9, 7, 8}, 0, 1},                    // the least busy of several
      {{3, 1, 1}, 0, 1},                    // the first of a tie
      {{7}, 0, 0},                          // a single worker always serves
      {{1, 1}, 5, 5},                       // a worker the count does not know keeps its client
  };
  for (const Case& c : cases) {
    EXPECT_EQ(servingWorker(c.live, c.here), c.serving) << "here " << c.here;
  }
}

// Sixteen long relays arrive at once, and the system puts ten in one
// worker's backlog and six in the other's; the first worker takes all of its
// ten before the second wakes. They must end up served eight and eight.
TEST(ServingWorker, ABurstOfLongRelaysUnevenlyQueuedEndsEvenlyServed) {
  std::vector<std::int64_t> live{0, 0};
  const auto acceptOn = [&live](std::size_t here, int clients) {
    for (int i = 0; i < clients; ++i) ++live[servingWorker(live, here)];
  };
  acceptOn(0, 10);
  acceptOn(1, 6);
  EXPECT_EQ(live, (std::vector<std::int64_t>{8, 8}));
}

}  // namespace
}  // namespace corvex::tunnel
