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

void RelayCount::setWaiter(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  waiter_ = std::move(wake);
}

void RelayCount::wake() {
  const std::lock_guard lock(mutex_);
  if (waiter_) waiter_();
}

}  // namespace corvex::tunnel
