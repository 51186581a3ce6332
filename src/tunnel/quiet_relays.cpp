// The relays of one worker that wait for bytes both ways, looked at together to park the quiet
// ones.
#include "tunnel/quiet_relays.hpp"

namespace corvex::tunnel {

QuietRelays& QuietRelays::here() {
  thread_local QuietRelays candidates;
  return candidates;
}

void QuietRelays::add(QuietCandidate& candidate, const asio::any_io_executor& executor) {
  if (candidate.listed_) return;
  candidate.listed_ = true;
  candidate.previous_ = nullptr;
  candidate.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &candidate;
  first_ = &candidate;
  if (!timer_.expired()) return;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer_ = timer;
  wait(*this, timer);
}

void QuietRelays::remove(QuietCandidate& candidate) {
  if (!candidate.listed_) return;
  candidate.listed_ = false;
  if (candidate.previous_ != nullptr) {
    candidate.previous_->next_ = candidate.next_;
  } else {
    first_ = candidate.next_;
  }
  if (candidate.next_ != nullptr) candidate.next_->previous_ = candidate.previous_;
  candidate.previous_ = candidate.next_ = nullptr;
}

void QuietRelays::wait(QuietRelays& relays, const std::shared_ptr<asio::steady_timer>& timer) {
  timer->expires_after(kPeriod);
  timer->async_wait([&relays, timer](const std::error_code& ec) {
    if (!ec) relays.look(timer);
  });
}

void QuietRelays::look(const std::shared_ptr<asio::steady_timer>& timer) {
  for (QuietCandidate* candidate = first_; candidate != nullptr;) {
    // A look takes at most this candidate off the list.
    QuietCandidate* next = candidate->next_;
    if (!candidate->look_(candidate->owner_)) remove(*candidate);
    candidate = next;
  }
  // Nothing listed: the timer ends with this callback.
  if (first_ != nullptr) wait(*this, timer);
}

QuietCandidate::~QuietCandidate() {
  if (listed_) QuietRelays::here().remove(*this);
}

}  // namespace corvex::tunnel
