// The relays running on one worker, stopped together at the end of a run or with their tunnel.
#include "tunnel/live_relays.hpp"

namespace corvex::tunnel {

LiveRelays& LiveRelays::here() {
  thread_local LiveRelays relays;
  return relays;
}

void LiveRelays::stopAll() {
  // A stop only marks the relay and cancels its waits: the relay ends, and
  // leaves the list, when its coroutines run next.
  for (LiveRelay* relay = first_; relay != nullptr; relay = relay->next_) {
    relay->stop_(relay->owner_);
  }
}

void LiveRelays::stopGroup(const void* group) {
  for (LiveRelay* relay = first_; relay != nullptr; relay = relay->next_) {
    if (relay->group_ == group) relay->stop_(relay->owner_);
  }
}

LiveRelay::LiveRelay(const void* group, Stop stop, void* owner)
    : list_(LiveRelays::here()), group_(group), stop_(stop), owner_(owner) {
  next_ = list_.first_;
  if (next_ != nullptr) next_->previous_ = this;
  list_.first_ = this;
}

LiveRelay::~LiveRelay() {
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    list_.first_ = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

}  // namespace corvex::tunnel
