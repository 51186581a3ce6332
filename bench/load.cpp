// Load tool: whole-tunnel figures for memory, descriptors, throughput and connection rate.
// It runs corvex in the foreground on one plain loopback tunnel to an echo
// backend of its own; each phase is bounded in time and count.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "load/echo_backend.hpp"
#include "load/load_options.hpp"
#include "load/proc_stats.hpp"
#include "load/sockets.hpp"
#include "load/traffic.hpp"
#include "load/tunnel_process.hpp"

namespace {

using namespace corvex;
using namespace corvex::bench;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

std::atomic<pid_t> runningTunnel{-1};
// The scratch directory and its two files, for the signal handler, which may
// only make async-signal-safe calls.
char scratchPaths[3][4096];

void rememberScratch(const ScratchDir& scratch) {
  const std::string paths[] = {scratch.file("corvex.json"), scratch.file("corvex.log"),
                               scratch.path()};
  for (int i = 0; i < 3; ++i) {
    paths[i].copy(scratchPaths[i], sizeof scratchPaths[i] - 1);
  }
}

// Ctrl-C must leave neither the tunnel process nor its files behind.
void endOnSignal(int) {
  const pid_t pid = runningTunnel.load();
  if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
    // Two seconds for a clean end, then SIGKILL.
    const timespec pause{0, 20'000'000};
    bool reaped = false;
    for (int tries = 0; tries < 100 && !reaped; ++tries) {
      reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!reaped) ::nanosleep(&pause, nullptr);
    }
    // Only a child not yet reaped still owns its id.
    if (!reaped && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
  ::unlink(scratchPaths[0]);
  ::unlink(scratchPaths[1]);
  ::rmdir(scratchPaths[2]);
  ::_exit(130);
}

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

ProcessFigures figuresOf(pid_t pid) {
  auto figures = readProcessFigures(pid);
  if (!figures) std::fprintf(stderr, "cannot read figures: %s\n", figures.error().text.c_str());
  return figures ? *figures : ProcessFigures{};
}

double cpuOf(pid_t pid) {
  auto seconds = readCpuSeconds(pid);
  return seconds ? *seconds : 0.0;
}

std::int64_t others(const ProcessFigures& figures) {
  return figures.descriptors - figures.sockets - figures.pipes;
}

// The generated configuration has one tunnel: with no client connected, the
// listener is the tunnel process's only socket.
constexpr std::int64_t kIdleSockets = 1;

// Closed connections leave the tunnel a moment later: waits (bounded) until
// only the listener is left and gives the figures then.
ProcessFigures settledFigures(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  ProcessFigures figures = figuresOf(pid);
  while (figures.sockets > kIdleSockets && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    figures = figuresOf(pid);
  }
  return figures;
}

// Pipes are not counted: the workers keep a pool of empty ones for splice.
bool leaksNothing(const ProcessFigures& now, const ProcessFigures& baseline) {
  return now.sockets <= kIdleSockets && others(now) <= others(baseline);
}

void printFigures(const char* label, const ProcessFigures& figures) {
  std::printf(
      "%-22s RSS %.1f MiB, peak RSS (VmHWM) %.1f MiB, %lld threads, %lld descriptors "
      "(%lld sockets, %lld pipes)\n",
      label, mib(figures.rssKiB), mib(figures.peakKiB), static_cast<long long>(figures.threads),
      static_cast<long long>(figures.descriptors), static_cast<long long>(figures.sockets),
      static_cast<long long>(figures.pipes));
}

void printCpu(double cpuSeconds, double wallSeconds, double relayedMiB) {
  std::printf("  corvex CPU           %.2f s (%.2f cores)", cpuSeconds, cpuSeconds / wallSeconds);
  if (relayedMiB > 0) std::printf(", %.2f ms per MiB relayed", 1000.0 * cpuSeconds / relayedMiB);
  std::printf("\n");
}

bool idlePhase(pid_t pid, int port, int count, const ProcessFigures& baseline) {
  if (count == 0) return true;
  bool clean = true;
  {
    const IdleConnections idle = IdleConnections::open(port, count, 20s);
    std::this_thread::sleep_for(300ms);  // let the last relays settle
    const ProcessFigures held = figuresOf(pid);
    std::printf("idle connections       %d held, %d failed, opened in %.2f s\n", idle.held(),
                idle.failed(), idle.setupSeconds());
    printFigures("  while held", held);
    if (idle.held() > 0) {
      const double perConnKiB =
          static_cast<double>(held.rssKiB - baseline.rssKiB) / static_cast<double>(idle.held());
      const double perConnFds = static_cast<double>(held.descriptors - baseline.descriptors) /
                                static_cast<double>(idle.held());
      const double perConnSockets =
          static_cast<double>(held.sockets - baseline.sockets) / static_cast<double>(idle.held());
      std::printf("  per connection       %.2f KiB RSS, %.2f descriptors (%.2f sockets)\n",
                  perConnKiB, perConnFds, perConnSockets);
    }
    clean = idle.failed() == 0;
  }
  const ProcessFigures after = settledFigures(pid);
  printFigures("  after closing", after);
  return clean && leaksNothing(after, baseline);
}

bool throughputPhase(pid_t pid, int port, const LoadOptions& options) {
  const double cpuBefore = cpuOf(pid);
  const ThroughputResult result =
      runThroughput(port, options.clients, std::chrono::seconds(options.seconds), 10s);
  const double cpu = cpuOf(pid) - cpuBefore;
  const double up = static_cast<double>(result.sent) / kMiB;
  const double down = static_cast<double>(result.received) / kMiB;
  std::printf(
      "throughput             %d clients: up %.1f MiB/s (%.0f MiB in %.2f s), "
      "down %.1f MiB/s (%.0f MiB in %.2f s)\n",
      result.clients, up / result.sendSeconds, up, result.sendSeconds, down / result.receiveSeconds,
      down, result.receiveSeconds);
  std::printf("  outcome              %d failed, %d lost or corrupted, %d unfinished\n",
              result.failed, result.corrupted, result.unfinished);
  printCpu(cpu, result.receiveSeconds, up + down);
  return result.failed == 0 && result.corrupted == 0 && result.unfinished == 0;
}

bool shortPhase(pid_t pid, int port, const LoadOptions& options) {
  const double cpuBefore = cpuOf(pid);
  ShortConnectionsResult result = runShortConnections(
      port, options.clients, std::chrono::seconds(options.seconds), options.maxShort);
  const double cpu = cpuOf(pid) - cpuBefore;
  std::vector<std::int64_t>& latencies = result.latenciesMicros;
  const long long p50 = percentile(latencies, 0.50);
  const long long p99 = percentile(latencies, 0.99);
  const long long worst = latencies.empty() ? 0 : latencies.back();
  std::printf(
      "short connections      %llu in %.2f s = %.0f per second (%d at a time), "
      "%llu failed\n",
      static_cast<unsigned long long>(result.completed), result.seconds,
      static_cast<double>(result.completed) / result.seconds, options.clients,
      static_cast<unsigned long long>(result.failed));
  std::printf("  connect to end       p50 %lld us, p99 %lld us, max %lld us\n", p50, p99, worst);
  printCpu(cpu, result.seconds, 0);
  return result.failed == 0;
}

// Starts the backend and the tunnel, runs the phases, ends the tunnel.
int runLoad(const LoadOptions& options) {
  auto scratch = ScratchDir::create();
  auto backend = EchoBackend::start();
  auto port = freeLoopbackPort();
  for (const Error* failed :
       {scratch ? nullptr : &scratch.error(), backend ? nullptr : &backend.error(),
        port ? nullptr : &port.error()}) {
    if (failed == nullptr) continue;
    std::fprintf(stderr, "set-up failed: %s\n", failed->text.c_str());
    return 2;
  }
  rememberScratch(*scratch);
  const std::string configPath = scratch->file("corvex.json");
  if (Status failed = scratch->write("corvex.json", plainTunnelConfig(*port, (*backend)->port()))) {
    std::fprintf(stderr, "%s\n", failed->text.c_str());
    return 2;
  }
  auto tunnel = TunnelProcess::start(options.corvex, configPath, scratch->file("corvex.log"));
  if (!tunnel) {
    std::fprintf(stderr, "%s\n", tunnel.error().text.c_str());
    return 2;
  }
  runningTunnel = tunnel->pid();
  if (Status failed = tunnel->waitListening(*port, 10s)) {
    runningTunnel = -1;  // the process may be reaped already; its id is not ours to signal
    std::fprintf(stderr, "%s\n", failed->text.c_str());
    return 2;
  }
  const pid_t pid = tunnel->pid();
  std::printf("corvex load run: %u cores, pid %d, tunnel 127.0.0.1:%d -> 127.0.0.1:%d\n",
              std::thread::hardware_concurrency(), static_cast<int>(pid), *port,
              (*backend)->port());
  // A few connections first: each worker sets up its event loop on its first
  // connection, which is not a cost of the connections that follow.
  runShortConnections(*port, 4, 500ms, 16);
  const ProcessFigures baseline = settledFigures(pid);
  printFigures("at start", baseline);

  bool clean = idlePhase(pid, *port, options.idle, baseline);
  clean = throughputPhase(pid, *port, options) && clean;
  clean = shortPhase(pid, *port, options) && clean;

  const ProcessFigures end = settledFigures(pid);
  printFigures("at end", end);
  clean = leaksNothing(end, baseline) && clean;

  runningTunnel = -1;  // from here on stop() alone ends and reaps it
  auto status = tunnel->stop(5s);
  std::printf("corvex ended with status %d after SIGTERM\n", status ? *status : -1);
  if (!status || *status != 0) std::fprintf(stderr, "corvex log:\n%s", tunnel->log().c_str());
  if (!clean)
    std::printf(
        "FAULTS SEEN: failed or corrupted connections, or sockets left open (figures above)\n");
  return clean && status && *status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parseLoadOptions(args, CORVEX_BIN);
  if (!options || options->help) {
    if (!options) std::fprintf(stderr, "%s\n", options.error().text.c_str());
    std::fputs(loadUsage().c_str(), options ? stdout : stderr);
    return options ? 0 : 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, endOnSignal);
  std::signal(SIGTERM, endOnSignal);
  raiseDescriptorLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return runLoad(*options);
}
