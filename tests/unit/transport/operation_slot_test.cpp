// Operations kept in their waiting object's own slot, with the heap as the fallback.
#include "transport/operation_slot.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace corvex::transport {
namespace {

using Slot = OperationSlot<256>;

bool inside(const Slot& slot, const void* memory) {
  const auto* begin = reinterpret_cast<const unsigned char*>(&slot);
  const auto* at = static_cast<const unsigned char*>(memory);
  return at >= begin && at < begin + sizeof(Slot);
}

TEST(OperationSlot, TakesWhatFitsOnceAndSendsTheRestToTheHeap) {
  Slot slot;
  void* first = slot.take(200, alignof(void*));
  EXPECT_TRUE(inside(slot, first));
  EXPECT_TRUE(slot.taken());
  // Taken already, too large, or aligned wider than the slot: the heap.
  void* second = slot.take(16, alignof(void*));
  void* large = slot.take(257, alignof(void*));
  void* wide = slot.take(16, 2 * alignof(void*));
  for (void* elsewhere : {second, large, wide}) EXPECT_FALSE(inside(slot, elsewhere));
  slot.give(second, 16);
  slot.give(large, 257);
  slot.give(wide, 16);
  EXPECT_TRUE(slot.taken());  // heap blocks given back leave the slot as it is
  slot.give(first, 200);
  EXPECT_FALSE(slot.taken());
  void* again = slot.take(256, alignof(void*));
  EXPECT_EQ(again, first);
  slot.give(again, 256);
}

// A timer's callback that names the slot as its allocator, and notes what
// the slot held when it ran.
struct SlotCallback {
  Slot* slot;
  std::function<void(bool takenWhenRun)> done;

  using allocator_type = SlotAllocator<void, Slot>;
  allocator_type get_allocator() const noexcept { return allocator_type(*slot); }
  void operator()(const std::error_code&) { done(slot->taken()); }
};

TEST(OperationSlot, HoldsAnAsioWaitsOperationUntilJustBeforeItsCallback) {
  asio::io_context io;
  Slot slot;
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  int runs = 0;
  bool takenWhenRun = true;
  timer.async_wait(SlotCallback{&slot, [&](bool taken) {
                                  ++runs;
                                  takenWhenRun = taken;
                                }});
  EXPECT_TRUE(slot.taken());
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(takenWhenRun);  // free again for a wait the callback starts
  EXPECT_FALSE(slot.taken());
}

TEST(OperationSlot, AnOperationThatDoesNotFitStillRuns) {
  asio::io_context io;
  OperationSlot<8> tiny;
  int runs = 0;
  {
    struct TinyCallback {
      OperationSlot<8>* slot;
      int* runs;
      using allocator_type = SlotAllocator<void, OperationSlot<8>>;
      allocator_type get_allocator() const noexcept { return allocator_type(*slot); }
      void operator()(const std::error_code&) { ++*runs; }
    };
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    timer.async_wait(TinyCallback{&tiny, &runs});
    EXPECT_FALSE(tiny.taken());
    io.run_for(std::chrono::seconds(5));
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvex::transport
