// Keep-alive and user time-out of a TCP connection, from a tunnel side's
// keys, so that long idle connections live through NAT and balancer
// time-outs and dead peers are found.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/error.hpp"

namespace corvex::transport {

/// One side's settings; zero: the system's default.
struct TcpTuning {
  std::chrono::seconds keepAlive{0};    // idleness before the first probe
  std::chrono::seconds userTimeout{0};  // how long sent data may stay unacknowledged
  bool any() const { return keepAlive.count() > 0 || userTimeout.count() > 0; }
};

/// A side's settings from its key values in seconds; absent, zero or less:
/// the system's default.
TcpTuning tcpTuning(std::optional<std::int32_t> keepAlive, std::optional<std::int32_t> userTimeout);

/// What keep-alive after `idle` seconds asks of the socket: probes every
/// third of it (at least 1 s), 3 of them; each within what Linux accepts.
struct KeepAliveValues {
  int idle = 0;
  int interval = 0;
  int count = 0;
  bool operator==(const KeepAliveValues&) const = default;
};
KeepAliveValues keepAliveValues(std::chrono::seconds idle);

/// TCP_USER_TIMEOUT in milliseconds for `timeout`, bounded to what the
/// option holds.
unsigned userTimeoutMs(std::chrono::seconds timeout);

/// Applies `tuning` to a connected TCP socket. Fails with the system's
/// error.
Status applyTcpTuning(int fd, const TcpTuning& tuning);

/// Turns Nagle's delay off on a listening socket: Linux copies the option to
/// every connection whose handshake ends from then on, which then needs no
/// call of its own (those already waiting in the backlog do). True when the
/// option is set (a socket file's listener has no such option).
bool noDelayForAccepted(int listenFd);

/// For a socket about to connect that writes as soon as it is connected:
/// the last segment of the handshake waits to leave with the first bytes,
/// one segment less for both ends. The kernel holds it for at most 200 ms,
/// so whoever finds nothing to write must call sendHeldAck. Best effort: a
/// socket that refuses sends the segment on its own, as usual.
void holdHandshakeAck(int fd);

/// Sends at once the acknowledgement holdHandshakeAck kept back, when there
/// is nothing to write it with.
void sendHeldAck(int fd);

}  // namespace corvex::transport
