#include "transport/tcp_tuning.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace corvex::transport {

namespace {

// Linux refuses keep-alive times above this (MAX_TCP_KEEPIDLE).
constexpr std::int64_t kMaxKeepAliveSeconds = 32767;
constexpr int kKeepAliveProbes = 3;

std::chrono::seconds positive(std::optional<std::int32_t> seconds) {
  return std::chrono::seconds(std::max<std::int32_t>(seconds.value_or(0), 0));
}

Status setInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return std::nullopt;
  return Error{std::strerror(errno), errno};
}

}  // namespace

TcpTuning tcpTuning(std::optional<std::int32_t> keepAlive,
                    std::optional<std::int32_t> userTimeout) {
  return TcpTuning{positive(keepAlive), positive(userTimeout)};
}

KeepAliveValues keepAliveValues(std::chrono::seconds idle) {
  const std::int64_t seconds = std::clamp<std::int64_t>(idle.count(), 1, kMaxKeepAliveSeconds);
  // With 60 s idle, probes follow every 20 s. An idle time of 1 or 2 s would divide to 0, hence
  // the floor of 1.
  const std::int64_t interval = std::max<std::int64_t>(seconds / 3, 1);
  return KeepAliveValues{static_cast<int>(seconds), static_cast<int>(interval), kKeepAliveProbes};
}

unsigned userTimeoutMs(std::chrono::seconds timeout) {
  // Widened to 64 bits before the cut: 3,000,000 s gives 3,000,000,000 ms, which is then bounded
  // to 2,147,483,647.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return static_cast<unsigned>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

Status applyTcpTuning(int fd, const TcpTuning& tuning) {
  if (tuning.keepAlive.count() > 0) {
    const KeepAliveValues values = keepAliveValues(tuning.keepAlive);
    for (const auto& [name, value] :
         {std::pair{TCP_KEEPIDLE, values.idle}, std::pair{TCP_KEEPINTVL, values.interval},
          std::pair{TCP_KEEPCNT, values.count}}) {
      if (Status failed = setInt(fd, IPPROTO_TCP, name, value)) return failed;
    }
    // Switched on last, so that probing never starts with the system's default times, and a
    // refused time leaves this switch untouched.
    if (Status failed = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return failed;
  }
  if (tuning.userTimeout.count() > 0) {
    const unsigned ms = userTimeoutMs(tuning.userTimeout);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
      return Error{std::strerror(errno), errno};
    }
  }
  return std::nullopt;
}

bool noDelayForAccepted(int listenFd) {
  if (setInt(listenFd, IPPROTO_TCP, TCP_NODELAY, 1)) return false;
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(listenFd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// Turning quick acknowledgements off before the connect makes the kernel
// delay the handshake's last ACK (it then leaves with the first write);
// turning them on again sends a delayed one at once.
void holdHandshakeAck(int fd) { (void)setInt(fd, IPPROTO_TCP, TCP_QUICKACK, 0); }

void sendHeldAck(int fd) { (void)setInt(fd, IPPROTO_TCP, TCP_QUICKACK, 1); }

}  // namespace corvex::transport
