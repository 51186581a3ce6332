/*
 * Answers errors that mean descriptors or memory ran short with a pause that doubles, up to a
 * ceiling, each time one is reported; other errors cause no pause and leave the stored delay as it
 * is.
 */
#include "tunnel/accept_backoff.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>

#include "transport/stream_io.hpp"

namespace corvex::tunnel {

using std::chrono::milliseconds;

bool isResourceError(const std::error_code& ec) {
  // An errno number has its meaning only in these categories; another may use the same value
  // differently.
  if (ec.category() != std::system_category() && ec.category() != asio::system_category()) {
    return false;
  }
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

milliseconds AcceptBackoff::after(const std::error_code& ec) {
  if (!isResourceError(ec)) return milliseconds(0);
  delay_ = delay_.count() == 0 ? kFirstPause : std::min(delay_ * 2, kLongestPause);
  return delay_;
}

asio::awaitable<void> AcceptBackoff::pauseAfter(const std::error_code& ec,
                                                asio::steady_timer& timer) {
  const milliseconds delay = after(ec);
  if (delay.count() == 0) co_return;
  timer.expires_after(delay);
  co_await timer.async_wait(transport::useTuple);
}

}  // namespace corvex::tunnel
