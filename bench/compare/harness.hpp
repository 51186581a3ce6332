// The load side of the comparison: backends and load clients on one epoll
// loop, so that all of it runs on the one CPU the proxy does not use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "compare/endpoint.hpp"
#include "core/error.hpp"
#include "load/sockets.hpp"

namespace corvex::bench {

/// What a backend does with a connection: swallow what comes (the upload
/// target), send the pattern as fast as it can (the download source), or
/// send back what comes.
enum class BackendRole { Sink, Source, Echo };
inline constexpr int kBackendRoles = 3;

/// Throughput of one bulk phase, measured where the bytes arrive.
struct BulkFigures {
  double mbPerSecond = 0;      // 10^6 bytes per second over every connection
  double cpuSecondsPerGB = 0;  // proxy CPU per 10^9 bytes moved; 0 when none moved
  double spread = 0;           // the slowest connection's bytes / the mean
  double loadCpuShare = 0;     // the load side's CPU time / the window: near 1, it set the pace
  double threadSpread = 0;     // of the proxy's two busiest threads (see ThreadBalance)
  int corrupted = 0;           // connections whose bytes differed from those sent
};

struct ConnectFigures {
  double perSecond = 0;
  double cpuMicrosPerConnection = 0;  // 0 when none completed
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  double busiestThreadShare = 0;  // of the proxy's two busiest threads (see ThreadBalance)
};

struct LatencyFigures {
  double p50Micros = 0;
  double p99Micros = 0;
  std::uint64_t samples = 0;
};

struct IdleFigures {
  double kibPerConnection = 0;
  int held = 0;
  int failed = 0;
};

/// Asks every phase to end at once; safe to call from a signal handler.
void requestStop();
bool stopRequested();

class Conn;
struct Meter;

class LoadHarness {
 public:
  /// Backends listen on 127.0.0.1; with `backendTls` they speak TLS. With
  /// `proxyLines` every client starts with a PROXY v1 line and every
  /// backend takes one before its work.
  static Result<std::unique_ptr<LoadHarness>> start(const TlsContext* backendTls, bool proxyLines);
  ~LoadHarness();
  LoadHarness(const LoadHarness&) = delete;
  LoadHarness& operator=(const LoadHarness&) = delete;

  int backendPort(BackendRole role) const { return listeners_[static_cast<int>(role)].port; }

  /// The proxy whose CPU time the phases read, and how its listen side is
  /// spoken (`clientTls` null: plain).
  void target(pid_t proxyPid, const TlsContext* clientTls);

  /// `connections` streams for `duration` to `port`, whose tunnel ends at a
  /// Sink backend (upload) or a Source one (download).
  BulkFigures bulk(int port, BackendRole role, int connections, std::chrono::milliseconds duration);
  /// `slots` at a time: connect, handshake, 64 bytes there and back, close.
  ConnectFigures newConnections(int port, int slots, std::chrono::milliseconds duration);
  /// 64-byte round trips on `connections` held connections to an Echo tunnel.
  LatencyFigures latency(int port, int connections, std::chrono::milliseconds duration);
  /// Proxy RSS growth per connection over `count` idle connections that each
  /// made a one-byte round trip through an Echo tunnel.
  IdleFigures idle(int port, int count, std::chrono::milliseconds limit);

  // For the connections themselves.
  const TlsContext* clientTls() const { return clientTls_; }
  bool proxyLines() const { return proxyLines_; }
  void add(std::unique_ptr<Conn> conn, std::uint32_t events);
  bool arm(Conn& conn, std::uint32_t events);
  void backendOpened(int delta) { backends_ += delta; }

 private:
  struct Listener {
    int fd = -1;
    int port = 0;
  };
  LoadHarness(const TlsContext* backendTls, bool proxyLines);
  void acceptAll(BackendRole role);
  /// Runs the loop until `done` holds, `deadline` passes or a stop is asked.
  void runUntil(Clock::time_point deadline, const std::function<bool()>& done);
  void runFor(std::chrono::milliseconds length) {
    runUntil(Clock::now() + length, [] { return false; });
  }
  void reapFinished();
  /// Closes every load client and waits (bounded) for the backends to see it.
  void endPhase();
  double proxyCpu() const;

  Epoll epoll_;
  const TlsContext* backendTls_;
  const TlsContext* clientTls_ = nullptr;
  bool proxyLines_;
  pid_t proxyPid_ = -1;
  Listener listeners_[kBackendRoles];
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  int backends_ = 0;
  /// Receiving counters of the bulk phase running now, given to the Sink
  /// connections the backends accept.
  std::shared_ptr<Meter> sinkMeter_;
};

}  // namespace corvex::bench
