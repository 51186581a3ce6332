// What the fleet load client counts, and the line it prints: pure, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace corvex::bench {

/// How a connection of the load ended.
enum class Ending {
  Completed,        // every exchange echoed back intact
  Refused,          // the connect was refused
  Reset,            // a reset or broken pipe
  ClosedEarly,      // an end of stream before the last echo
  HandshakeFailed,  // the TLS handshake failed otherwise
  TimedOut,         // no progress within the bound
  Corrupted,        // bytes came back that were not the ones sent
};

struct FleetTally {
  std::uint64_t started = 0;
  std::uint64_t completed = 0;
  std::uint64_t refused = 0;
  std::uint64_t reset = 0;
  std::uint64_t closedEarly = 0;
  std::uint64_t handshakeFailed = 0;
  std::uint64_t timedOut = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesEchoed = 0;  // came back and matched
  std::uint64_t bytesLost = 0;    // sent on a connection that failed, never echoed
  std::uint64_t resumeAttempted = 0;
  std::uint64_t resumed = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // the client's own, user and system

  /// Counts a connection that ended after `sent` bytes of which `echoed`
  /// came back intact.
  void ended(Ending ending, std::uint64_t sent, std::uint64_t echoed);
  std::uint64_t failed() const;
};

/// One line of `key=value` figures, in a fixed order, ending in a line
/// feed; `rate` is completed connections a second, `cpu` the client's CPU
/// time as a share of the run (near 1: the client set the pace).
std::string tallyLine(const FleetTally& tally);

}  // namespace corvex::bench
