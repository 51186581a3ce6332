// Loopback sockets for the load tool: non-blocking connects, listeners, epoll.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace corvex::bench {

using Clock = std::chrono::steady_clock;

/// Seconds between two instants, as a fraction.
double secondsBetween(Clock::time_point from, Clock::time_point to);

/// Milliseconds from now until `deadline`, at least 0 and at most `cap`.
int millisUntil(Clock::time_point deadline, int cap);

/// Starts a non-blocking connect to 127.0.0.1:`port`; the descriptor is
/// ready for epoll at once, and connectError() tells the outcome once it is
/// writable.
Result<int> startConnect(int port);

/// The pending error of a socket whose connect has finished (0 when none).
int connectError(int fd);

/// A non-blocking listener on 127.0.0.1 on a port the system picks.
struct Listener {
  int fd = -1;
  int port = 0;
};
Result<Listener> listenLoopback();

/// A port on 127.0.0.1 that was free a moment ago.
Result<int> freeLoopbackPort();

/// Raises this process's soft descriptor limit to its hard limit, so that
/// the idle phase and the child it starts have room.
void raiseDescriptorLimit();

/// An epoll instance; every event carries a 64-bit tag of the caller's.
class Epoll {
 public:
  Epoll();
  ~Epoll();
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool add(int fd, std::uint32_t events, std::uint64_t tag);
  bool modify(int fd, std::uint32_t events, std::uint64_t tag);
  /// Waits at most `timeoutMs`; the events that arrived (none on a signal).
  std::span<epoll_event> wait(int timeoutMs);

 private:
  int fd_;
  epoll_event events_[256];
};

}  // namespace corvex::bench
