// The three kinds of load driven through the tunnel.
// Each runs on the calling thread with one epoll loop, bounded in time and in count.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace corvex::bench {

/// Streaming: every client writes the pattern as fast as it can for the
/// duration, then half-closes and reads until the echo's end of stream.
struct ThroughputResult {
  int clients = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double sendSeconds = 0;     // start to the half-close
  double receiveSeconds = 0;  // start to the last end of stream
  int failed = 0;             // connect, read or write error, or an early end
  int corrupted = 0;          // bytes came back other than sent
  int unfinished = 0;         // no end of stream within the drain limit
};
ThroughputResult runThroughput(int port, int clients, std::chrono::milliseconds duration,
                               std::chrono::milliseconds drainLimit);

/// Short connections: `concurrency` slots, each in turn connects, sends a
/// small message, half-closes, reads the echo to its end and closes.
struct ShortConnectionsResult {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
  /// Microseconds from connect to the end of stream, of completed ones.
  std::vector<std::int64_t> latenciesMicros;
};
ShortConnectionsResult runShortConnections(int port, int concurrency,
                                           std::chrono::milliseconds duration,
                                           std::uint64_t maxConnections);

/// The value below which `share` (0 to 1) of `values` lie; 0 when empty.
/// Sorts `values`.
std::int64_t percentile(std::vector<std::int64_t>& values, double share);

/// Idle connections held open. Each one has made a one-byte round trip, so
/// the tunnel has dialled and relays it. Closed when this goes.
class IdleConnections {
 public:
  static IdleConnections open(int port, int count, std::chrono::milliseconds limit);
  IdleConnections(IdleConnections&& other) noexcept
      : fds_(std::exchange(other.fds_, {})),
        failed_(other.failed_),
        setupSeconds_(other.setupSeconds_) {}
  IdleConnections& operator=(IdleConnections&&) = delete;
  ~IdleConnections();

  int held() const { return static_cast<int>(fds_.size()); }
  int failed() const { return failed_; }
  double setupSeconds() const { return setupSeconds_; }

 private:
  IdleConnections() = default;
  std::vector<int> fds_;
  int failed_ = 0;
  double setupSeconds_ = 0;
};

}  // namespace corvex::bench
