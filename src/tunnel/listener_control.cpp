// Closing a tunnel's listener from another thread, for a drain.
#include "tunnel/listener_control.hpp"

namespace corvex::tunnel {

bool ListenerControl::install(std::function<void()> close) {
  const std::lock_guard lock(mutex_);
  if (closeRequested_) return false;
  close_ = std::move(close);
  return true;
}

void ListenerControl::uninstall() {
  const std::lock_guard lock(mutex_);
  close_ = nullptr;
}

void ListenerControl::requestClose() {
  const std::lock_guard lock(mutex_);
  closeRequested_ = true;
  if (close_) close_();
}

}  // namespace corvex::tunnel
