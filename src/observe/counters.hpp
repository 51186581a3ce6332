// The counts behind the metrics: kept per tunnel and per worker, summed when read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::observe {

/// A count that one thread writes and any thread reads. An add is a relaxed
/// load and store, no locked instruction, because no other thread ever adds.
class OwnedCounter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// How a connection ended; every accepted connection ends in exactly one.
enum class Outcome : std::size_t { Closed, DialFailed, HandshakeFailed, Refused };
inline constexpr std::size_t kOutcomeCount = 4;
std::string_view outcomeName(Outcome outcome);

enum class TlsSide : std::size_t { Client, Backend };
inline constexpr std::size_t kTlsSideCount = 2;
std::string_view tlsSideName(TlsSide side);

/// The kind of reason a TLS handshake failed for.
enum class FailureClass : std::size_t { Timeout, Certificate, Protocol, Closed, Other };
inline constexpr std::size_t kFailureClassCount = 5;
std::string_view failureClassName(FailureClass failure);
/// The class of a TLS library reason text, e.g. "certificate verify failed".
FailureClass classifyFailure(std::string_view reason);

/// A finished client handshake: a new session, or an earlier one resumed.
enum class Resumption : std::size_t { Full, Resumed };
inline constexpr std::size_t kResumptionCount = 2;
std::string_view resumptionName(Resumption resumption);

/// Upper bounds, in seconds, of the dial duration histogram's buckets.
inline constexpr std::array<double, 12> kDialBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1,    5};

/// What one worker counted for one tunnel; on a cache line of its own so
/// that workers never share one.
struct alignas(64) WorkerCounters {
  OwnedCounter accepted;
  std::array<OwnedCounter, kOutcomeCount> outcomes;
  OwnedCounter bytesUp;    // client to backend
  OwnedCounter bytesDown;  // backend to client
  std::array<std::array<OwnedCounter, kFailureClassCount>, kTlsSideCount> handshakeFailures;
  std::array<OwnedCounter, kResumptionCount> clientHandshakes;
  std::array<OwnedCounter, kDialBuckets.size()> dialBuckets;  // not cumulative
  OwnedCounter dials;
  OwnedCounter dialNanoseconds;

  void ended(Outcome outcome) { outcomes[static_cast<std::size_t>(outcome)].add(); }
  void handshakeFailed(TlsSide side, FailureClass failure) {
    handshakeFailures[static_cast<std::size_t>(side)][static_cast<std::size_t>(failure)].add();
  }
  void handshakeDone(bool resumed) {
    clientHandshakes[static_cast<std::size_t>(resumed ? Resumption::Resumed : Resumption::Full)]
        .add();
  }
  void dialled(std::chrono::nanoseconds took);
};

/// A certificate a tunnel loaded, with the end of its validity.
struct CertificateExpiry {
  std::string side;  // "listen" or "connect"
  std::string file;
  std::int64_t notAfter = 0;  // Unix seconds
};

/// One tunnel's counts summed over the workers.
struct TunnelTotals {
  std::string name;
  bool listening = false;  // filled in by the owner of the listener
  std::uint64_t active = 0;
  std::array<std::uint64_t, kOutcomeCount> outcomes{};
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::array<std::array<std::uint64_t, kFailureClassCount>, kTlsSideCount> handshakeFailures{};
  std::array<std::uint64_t, kResumptionCount> clientHandshakes{};
  std::array<std::uint64_t, kDialBuckets.size()> dialBuckets{};  // cumulative
  std::uint64_t dials = 0;
  double dialSeconds = 0;
  std::vector<CertificateExpiry> certificates;
};

/// One tunnel's counts: a block per worker slot, and its certificates.
class TunnelMetrics {
 public:
  /// `workers` worker slots, and one more for any other thread.
  TunnelMetrics(std::string name, std::size_t workers);

  /// The block of the calling thread's worker slot.
  WorkerCounters& mine() const;
  const std::string& name() const { return name_; }
  /// The tunnel's certificates: set at the start and again by each reload
  /// (on the main thread) while scrapes read them (on a worker).
  void setCertificates(std::vector<CertificateExpiry> certificates);

  TunnelTotals totals() const;

 private:
  mutable std::mutex certificatesLock_;
  std::vector<CertificateExpiry> certificates_;
  std::string name_;
  std::unique_ptr<WorkerCounters[]> slots_;
  std::size_t slotCount_;
};

/// Binds the calling thread to a worker slot; threads never bound use the
/// last slot.
void bindWorkerSlot(std::size_t slot);

}  // namespace corvex::observe
