// What the fleet load client counts, and the line it prints: pure, no I/O.
#include "fleet/fleet_tally.hpp"

#include <cstdio>

namespace corvex::bench {

// Adds up how connections ended and formats the sums as one line. A finished connection goes
// through ended once, which raises one ending counter and the byte totals; started, the resume
// counts and the two times are set by the caller on the fields directly. The other two functions
// only read the tally and derive their figures from it.
void FleetTally::ended(Ending ending, std::uint64_t sent, std::uint64_t echoed) {
  bytesSent += sent;
  bytesEchoed += echoed;
  switch (ending) {
    case Ending::Completed:
      ++completed;
      return;  // everything sent came back
    case Ending::Refused:
      ++refused;
      break;
    case Ending::Reset:
      ++reset;
      break;
    case Ending::ClosedEarly:
      ++closedEarly;
      break;
    case Ending::HandshakeFailed:
      ++handshakeFailed;
      break;
    case Ending::TimedOut:
      ++timedOut;
      break;
    case Ending::Corrupted:
      ++corrupted;
      break;
  }
  // The subtraction is unsigned, so echoed must not exceed sent. A reset after 300 bytes sent and
  // 200 echoed adds 100.
  bytesLost += sent - echoed;
}

std::uint64_t FleetTally::failed() const {
  // A new kind of failure must be added here as well as in the switch, or the failed figure stays
  // too low.
  return refused + reset + closedEarly + handshakeFailed + timedOut + corrupted;
}

std::string tallyLine(const FleetTally& tally) {
  // A run of zero length gives 0 instead of a division by zero; 1 connection completed in 2 s
  // gives 0.5.
  const double rate = tally.seconds > 0 ? static_cast<double>(tally.completed) / tally.seconds : 0;
  const double cpu = tally.seconds > 0 ? tally.cpuSeconds / tally.seconds : 0;
  char text[512];
  std::snprintf(text, sizeof text,
                "started=%llu completed=%llu failed=%llu refused=%llu reset=%llu "
                "closed_early=%llu handshake_failed=%llu timed_out=%llu corrupted=%llu "
                "bytes_sent=%llu bytes_echoed=%llu bytes_lost=%llu resume_attempted=%llu "
                "resumed=%llu seconds=%.2f rate=%.1f cpu=%.2f\n",
                static_cast<unsigned long long>(tally.started),
                static_cast<unsigned long long>(tally.completed),
                static_cast<unsigned long long>(tally.failed()),
                static_cast<unsigned long long>(tally.refused),
                static_cast<unsigned long long>(tally.reset),
                static_cast<unsigned long long>(tally.closedEarly),
                static_cast<unsigned long long>(tally.handshakeFailed),
                static_cast<unsigned long long>(tally.timedOut),
                static_cast<unsigned long long>(tally.corrupted),
                static_cast<unsigned long long>(tally.bytesSent),
                static_cast<unsigned long long>(tally.bytesEchoed),
                static_cast<unsigned long long>(tally.bytesLost),
                static_cast<unsigned long long>(tally.resumeAttempted),
                static_cast<unsigned long long>(tally.resumed), tally.seconds, rate, cpu);
  return text;
}

}  // namespace corvex::bench
