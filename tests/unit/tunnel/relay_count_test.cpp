// The relay count several accept loops of one tunnel share.
#include "tunnel/relay_count.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvex::tunnel {
namespace {

// Loops on several workers reserve places at once: together they never pass
// the limit, and a place given back can be taken again.
TEST(RelayCount, ReservationsFromManyThreadsNeverPassTheLimit) {
  RelayCount relays(5, nullptr);
  std::atomic<int> reserved{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < 8; ++t) {
    loops.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (relays.tryStart()) reserved.fetch_add(1);
      }
    });
  }
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(reserved.load(), 5);
  EXPECT_EQ(relays.live(), 5);
  relays.cancelStart();
  EXPECT_TRUE(relays.tryStart());
  EXPECT_FALSE(relays.tryStart());
}

TEST(RelayCount, EveryWaiterIsWokenAndARemovedOneNoMore) {
  RelayCount relays(1, nullptr);
  int first = 0, second = 0;
  relays.addWaiter([&] { ++first; });
  const std::uint64_t removed = relays.addWaiter([&] { ++second; });
  ASSERT_TRUE(relays.tryStart());
  relays.ended();
  relays.removeWaiter(removed);
  relays.setLimit(2);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace corvex::tunnel
