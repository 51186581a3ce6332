// A tunnel's listener across reloads: how it is closed, whether it listens,
// and the settings the clients it accepts from now on get.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "tunnel/listener_control.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// Made by the service for each listener; the accept loop takes the current
/// settings for every client it accepts, so that a reload's new settings
/// apply from the next client on while live relays keep theirs.
class TunnelSeat {
 public:
  explicit TunnelSeat(std::shared_ptr<TunnelState> first) : current_(std::move(first)) {}
  TunnelSeat(const TunnelSeat&) = delete;
  TunnelSeat& operator=(const TunnelSeat&) = delete;

  std::shared_ptr<TunnelState> current() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }
  /// Gives the clients accepted from now on `next` (which shares the relay
  /// count of the current settings), with its relay limit.
  void replace(std::shared_ptr<TunnelState> next) {
    const std::int64_t limit = relayLimit(next->tunnel);
    const std::shared_ptr<RelayCount> relays = next->relays;
    {
      const std::lock_guard lock(mutex_);
      current_ = std::move(next);
    }
    relays->setLimit(limit);
  }

  ListenerControl listener;
  /// Set once the listener is open; a tunnel that never got there has
  /// nothing to reload.
  std::atomic<bool> listening{false};
  /// Set when the tunnel task is over: nothing accepts here again.
  std::atomic<bool> ended{false};

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TunnelState> current_;
};

}  // namespace corvex::tunnel
