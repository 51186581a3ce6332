// The live relays of one tunnel: how many, the limit on them, and the wake-up
// of an accept loop that waits for one to end.
#include "tunnel/relay_count.hpp"

namespace corvex::tunnel {

void RelayCount::ended() {
  live_.fetch_sub(1);
  // Without a limit nobody waits: the common path takes no lock.
  if (limit_.load() > 0) wake();
  if (onEnded_) onEnded_();
}

void RelayCount::setLimit(std::int64_t limit) {
  limit_ = limit;
  // A higher limit may let a waiting accept loop go on.
  wake();
}

bool RelayCount::tryStart() {
  std::int64_t live = live_.load();
  for (;;) {
    const std::int64_t limit = limit_.load();
    if (limit > 0 && live >= limit) return false;
    if (live_.compare_exchange_weak(live, live + 1)) return true;
  }
}

void RelayCount::cancelStart() {
  live_.fetch_sub(1);
  // Another loop may have found the tunnel full because of this place.
  if (limit_.load() > 0) wake();
}

void RelayCount::livePerWorker(std::vector<std::int64_t>& live) const {
  live.clear();
  for (const auto& count : perWorker_) live.push_back(count.load(std::memory_order_relaxed));
}

std::uint64_t RelayCount::addWaiter(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  waiters_.emplace_back(++nextWaiter_, std::move(wake));
  return nextWaiter_;
}

void RelayCount::removeWaiter(std::uint64_t waiter) {
  const std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [waiter](const auto& entry) { return entry.first == waiter; });
}

void RelayCount::wake() {
  const std::lock_guard lock(mutex_);
  for (const auto& [id, waiter] : waiters_) waiter();
}

}  // namespace corvex::tunnel
