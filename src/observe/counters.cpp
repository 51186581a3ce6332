// The counts behind the metrics: kept per tunnel and per worker, summed when read.
#include "observe/counters.hpp"

#include <algorithm>
#include <limits>

namespace corvex::observe {

namespace {

// Names the label values, sorts TLS failure texts into classes, and keeps each tunnel's counts in
// one block per worker. A worker thread calls bindWorkerSlot before it counts; mine() then leads
// it to its own block, where it adds without a lock. totals() sums all blocks with relaxed reads
// while workers go on counting, so its result is not a snapshot of one instant. Only the
// certificate list is guarded by a mutex.
constexpr std::size_t kUnbound = std::numeric_limits<std::size_t>::max();
// The largest size_t, so that std::min in mine() sends a thread that was never bound to the last
// block.
thread_local std::size_t workerSlot = kUnbound;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  // Indexed by the enum's value: the order here must follow the order of Outcome.
  static constexpr std::array<std::string_view, kOutcomeCount> kNames = {
      "closed", "dial-failed", "handshake-failed", "refused"};
  return kNames[static_cast<std::size_t>(outcome)];
}

std::string_view tlsSideName(TlsSide side) {
  return side == TlsSide::Client ? "client" : "backend";
}

std::string_view failureClassName(FailureClass failure) {
  static constexpr std::array<std::string_view, kFailureClassCount> kNames = {
      "timeout", "certificate", "protocol", "closed", "other"};
  return kNames[static_cast<std::size_t>(failure)];
}

std::string_view resumptionName(Resumption resumption) {
  return resumption == Resumption::Full ? "full" : "resumed";
}

FailureClass classifyFailure(std::string_view reason) {
  // The first match wins and case counts, so the order of the tests matters: a text with both
  // "certificate" and "alert" is a Certificate failure, not a Protocol one.
  if (contains(reason, "timed out") || contains(reason, "time-out") ||
      contains(reason, "timeout")) {
    return FailureClass::Timeout;
  }
  if (contains(reason, "certificate") || contains(reason, "verify")) {
    return FailureClass::Certificate;
  }
  if (contains(reason, "end of file") || contains(reason, "unexpected eof") ||
      contains(reason, "reset") || contains(reason, "Broken pipe")) {
    return FailureClass::Closed;
  }
  if (contains(reason, "wrong version") || contains(reason, "protocol") ||
      contains(reason, "http request") || contains(reason, "record") ||
      contains(reason, "cipher") || contains(reason, "alert") || contains(reason, "packet")) {
    return FailureClass::Protocol;
  }
  return FailureClass::Other;
}

void WorkerCounters::dialled(std::chrono::nanoseconds took) {
  dials.add();
  // A negative duration counts as 0; cast to unsigned it would add a huge number.
  dialNanoseconds.add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
  const double seconds = std::chrono::duration<double>(took).count();
  for (std::size_t i = 0; i < kDialBuckets.size(); ++i) {
    // Bounds are inclusive and one bucket at most is raised: 3 ms passes 0.0025 and lands in
    // 0.005. A dial over 5 s raises none and shows only in `dials`.
    if (seconds <= kDialBuckets[i]) {
      dialBuckets[i].add();
      return;
    }
  }
}

TunnelMetrics::TunnelMetrics(std::string name, std::size_t workers)
    : name_(std::move(name)), slots_(new WorkerCounters[workers + 1]), slotCount_(workers + 1) {}

// Unbound threads share the last block, yet a counter allows one writer, so two of them must not
// count at the same time.
WorkerCounters& TunnelMetrics::mine() const { return slots_[std::min(workerSlot, slotCount_ - 1)]; }

void TunnelMetrics::setCertificates(std::vector<CertificateExpiry> certificates) {
  const std::lock_guard lock(certificatesLock_);
  certificates_ = std::move(certificates);
}

TunnelTotals TunnelMetrics::totals() const {
  TunnelTotals totals;
  totals.name = name_;
  {
    const std::lock_guard lock(certificatesLock_);
    totals.certificates = certificates_;
  }
  std::uint64_t accepted = 0;
  std::uint64_t ended = 0;
  std::uint64_t dialNanoseconds = 0;
  for (std::size_t s = 0; s < slotCount_; ++s) {
    const WorkerCounters& slot = slots_[s];
    accepted += slot.accepted.read();
    for (std::size_t o = 0; o < kOutcomeCount; ++o) {
      const std::uint64_t n = slot.outcomes[o].read();
      totals.outcomes[o] += n;
      ended += n;
    }
    totals.bytesUp += slot.bytesUp.read();
    totals.bytesDown += slot.bytesDown.read();
    for (std::size_t side = 0; side < kTlsSideCount; ++side) {
      for (std::size_t c = 0; c < kFailureClassCount; ++c) {
        totals.handshakeFailures[side][c] += slot.handshakeFailures[side][c].read();
      }
    }
    for (std::size_t r = 0; r < kResumptionCount; ++r) {
      totals.clientHandshakes[r] += slot.clientHandshakes[r].read();
    }
    for (std::size_t b = 0; b < kDialBuckets.size(); ++b) {
      totals.dialBuckets[b] += slot.dialBuckets[b].read();
    }
    totals.dials += slot.dials.read();
    dialNanoseconds += slot.dialNanoseconds.read();
  }
  // Counts of one worker are read one after another, so an end may be seen
  // before its start: never report fewer than none.
  totals.active = accepted > ended ? accepted - ended : 0;
  for (std::size_t b = 1; b < kDialBuckets.size(); ++b) {
    totals.dialBuckets[b] += totals.dialBuckets[b - 1];
  }
  totals.dialSeconds = static_cast<double>(dialNanoseconds) / 1e9;
  return totals;
}

void bindWorkerSlot(std::size_t slot) { workerSlot = slot; }

}  // namespace corvex::observe
