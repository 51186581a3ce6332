// The relays running on each worker, stopped together at the end of a run.
#include "tunnel/live_relays.hpp"

#include <utility>

namespace corvex::tunnel {

LiveRelays& LiveRelays::here() {
  thread_local LiveRelays relays;
  return relays;
}

void LiveRelays::stopAll() {
  // A stop only marks the relay and cancels its waits: the relay ends, and
  // leaves the list, when its coroutines run next.
  for (LiveRelay* relay = first_; relay != nullptr; relay = relay->next_) relay->stop_();
}

LiveRelay::LiveRelay(std::function<void()> stop)
    : list_(LiveRelays::here()), stop_(std::move(stop)) {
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
