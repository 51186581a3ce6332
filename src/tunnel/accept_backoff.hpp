// The pause after a failed accept, for every accept loop of the program.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>

namespace corvex::tunnel {

/// True for accept errors that mean "out of descriptors or memory": retrying
/// at once cannot succeed and would only spin.
bool isResourceError(const std::error_code& ec);

/// The pause after a failed accept: none for passing errors; for resource
/// errors kFirstPause, doubled on every further one up to kLongestPause,
/// until a success.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  std::chrono::milliseconds after(const std::error_code& ec);
  void succeeded() { delay_ = std::chrono::milliseconds(0); }
  /// Waits on `timer` for as long as after(ec) says.
  asio::awaitable<void> pauseAfter(const std::error_code& ec, asio::steady_timer& timer);

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace corvex::tunnel
