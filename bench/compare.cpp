// Comparison tool: corvex and HAProxy side by side on loopback, the proxy on
// one CPU and the load on another (or, with --cpus 2, both on the same two),
// in the four plain/TLS modes (or, with --routing, routed by server name).
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "compare/compare_options.hpp"
#include "compare/endpoint.hpp"
#include "compare/harness.hpp"
#include "compare/proxies.hpp"
#include "compare/report.hpp"
#include "load/sockets.hpp"
#include "load/tunnel_process.hpp"

namespace {

using namespace corvex;
using namespace corvex::bench;
using namespace std::chrono_literals;

/// A proxy measured: corvex (plain, or with its log and metrics on) or HAProxy.
struct System {
  // Also the key of the system's column: record() files values under it, and print() names
  // "corvex", "haproxy" and "before" literally in its ratios, so a label changed in systems() must
  // change there too.
  std::string label;
  std::string binary;
  bool haproxy = false;
  bool observed = false;  // only the new-connection figures are taken
};

/// The rows of every table, in order.
struct FigureNames {
  std::vector<std::string> all;
  // Gives a row its name and record() its key, so both sides must pass the same words. bulk("up",
  // 16, "MB/s") makes "up 16 conn MB/s".
  std::string bulk(const char* way, int connections, const char* what) const {
    return std::string(way) + " " + std::to_string(connections) + " conn " + what;
  }
  // The conditions here mirror those in measure() and measureBulk(). With 16 streams and one CPU,
  // each way has three rows for one connection and four for 16, so 14 bulk rows and 19 in all; two
  // CPUs add a thread spread per way and the busiest thread, which makes 22. A stream count of 1
  // would list the same names twice, hence the option's lower bound of 2.
  FigureNames(int streams, bool twoCpus) {
    for (const char* way : {"up", "down"}) {
      for (const int connections : {1, streams}) {
        all.push_back(bulk(way, connections, "MB/s"));
        all.push_back(bulk(way, connections, "CPU s/GB"));
        if (connections > 1) all.push_back(bulk(way, connections, "spread"));
        if (connections > 1 && twoCpus) all.push_back(bulk(way, connections, kThreadSpread));
        all.push_back(bulk(way, connections, "load CPU %"));
      }
    }
    all.insert(all.end(), {kConnections, kConnectionCpu});
    if (twoCpus) all.push_back(kBusiestThread);
    all.insert(all.end(), {kP50, kP99, kIdle});
  }
  static constexpr const char* kThreadSpread = "thread CPU spread";
  static constexpr const char* kBusiestThread = "new conn busiest thread %";
  static constexpr const char* kConnections = "new conn per s";
  static constexpr const char* kConnectionCpu = "new conn CPU us/conn";
  static constexpr const char* kP50 = "round trip p50 us";
  static constexpr const char* kP99 = "round trip p99 us";
  static constexpr const char* kIdle = "idle KiB/conn";
};

/// The CPUs of the load and of the proxy, from the first two this process
/// may use: one each, or both on the two.
struct Cpus {
  std::vector<int> load;
  std::vector<int> proxy;
};

// Pins the calling thread and returns both choices; empty lists mean that nothing was pinned.
// Threads and child processes started later inherit the mask, so this has to run before the load
// side starts, and the proxy needs a mask of its own in startProxy().
Cpus pinLoad(int proxyCpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  // Takes the lowest CPUs allowed, which need not be 0 and 1: under a mask of 3, 5 and 7 it stops
  // at 3 and 5. With one proxy CPU the load then gets 3 and the proxy 5; with two, both get the
  // pair.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return {};
  const Cpus chosen = proxyCpus == 2 ? Cpus{cpus, cpus} : Cpus{{cpus[0]}, {cpus[1]}};
  cpu_set_t load;
  CPU_ZERO(&load);
  for (const int cpu : chosen.load) CPU_SET(cpu, &load);
  if (::sched_setaffinity(0, sizeof load, &load) != 0) return {};
  return chosen;
}

// Gathers figures over repeated runMode() calls, one per mode and run, and print() turns them into
// tables at the end. Everything but the CPUs, the row names and the results is held by reference
// and must outlive the object.
class Comparison {
 public:
  Comparison(const CompareOptions& options, const ScratchDir& scratch, const TlsFiles& files,
             const TlsContext& clientTls, const TlsContext& backendTls, Cpus cpus)
      : options_(options),
        scratch_(scratch),
        files_(files),
        clientTls_(clientTls),
        backendTls_(backendTls),
        cpus_(cpus),
        names_(options.streams, options.cpus == 2) {}

  // The order is that of the table columns and the base of the rotation in runMode(). The entry
  // with logs and metrics uses the same binary as the first and differs only in its setup.
  std::vector<System> systems() const {
    std::vector<System> systems{{"corvex", options_.corvex}};
    if (options_.baseline) systems.push_back({"before", *options_.baseline});
    systems.push_back({"corvex+obs", options_.corvex, false, true});
    systems.push_back({"haproxy", options_.haproxy, true});
    return systems;
  }

  // Builds a fresh load side for the mode and takes every system through it. If that fails, this
  // mode gets no figures from this run and the caller goes on with the next.
  void runMode(const Mode& mode, int run) {
    auto harness =
        LoadHarness::start(mode.tlsConnect ? &backendTls_ : nullptr, options_.proxyHeader);
    if (!harness) {
      std::fprintf(stderr, "load side: %s\n", harness.error().text.c_str());
      return;
    }
    // Each run starts with another system: the first one measured after the
    // load side starts pays for its warm-up.
    const std::vector<System> all = systems();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (stopRequested()) return;
      // Runs count from 1, so run 1 starts at index 0. With three systems, run 2 measures 1, 2, 0
      // and run 3 measures 2, 0, 1; run 4 repeats the order of run 1.
      const System& system = all[(i + static_cast<std::size_t>(run - 1)) % all.size()];
      std::fprintf(stderr, "run %d/%d %s %s\n", run, options_.repeat, label(mode).c_str(),
                   system.label.c_str());
      measure(system, mode, **harness);
    }
  }

  void print() const {
    std::vector<std::string> labels;
    for (const System& system : systems()) labels.push_back(system.label);
    // Each pair must name labels that systems() returns, so the ratio to "before" is added under
    // the same condition as that system.
    std::vector<Ratio> ratios{{"corvex", "haproxy"}};
    if (options_.baseline) ratios.push_back({"corvex", "before"});
    std::printf(
        "\nMedians of %d run(s). MB/s: 10^6 bytes a second, counted where they arrive; up is\n"
        "client to backend. CPU: the proxy's user+system time. spread: the slowest\n"
        "connection's bytes / the mean (1 is fair, 0 a starved connection). idle: the proxy's\n"
        "resident memory growth over %d idle connections. load CPU: the share of its CPU the\n"
        "load side used; near 100 %% it, not the proxy, set the MB/s (CPU per GB still holds).\n"
        "A ratio below 1 means less of the figure than the other system: better for CPU,\n"
        "latency and memory, worse for MB/s, connections per second and spread. A proxy that\n"
        "stopped relaying shows 0.\n",
        options_.repeat, options_.idle);
    if (options_.cpus == 2) {
      std::printf(
          "Two CPUs: the proxy runs on two CPUs (corvex with two workers, HAProxy with nbthread\n"
          "2) and the load side on the same two, so that it takes CPU from the proxy. Of the\n"
          "proxy's two busiest threads: \"new conn busiest thread\" is the busier one's share of\n"
          "their CPU time in the new-connection phase (50 %% is even, 100 %% one thread did all),\n"
          "\"thread CPU spread\" the less busy one's CPU time / the busier one's in the bulk\n"
          "phase (1 is even).\n");
    }
    if (options_.proxyHeader) {
      std::printf(
          "With PROXY header: every client connection starts with a PROXY v1 line, which the\n"
          "proxy takes (accept-proxy) and sends on to the backend as its own (corvex\n"
          "proxy-protocol v1, HAProxy send-proxy).\n");
    }
    if (options_.routing == Routing::Terminated) {
      std::printf(
          "Routed by server name: the proxy ends TLS, then picks the backend by the name the\n"
          "client sent (\"%s\"), past a first route for \"%s\" (corvex listen routes,\n"
          "HAProxy use_backend if ssl_fc_sni).\n",
          kRoutedName, kMissedName);
    }
    if (options_.routing == Routing::Passthrough) {
      std::printf(
          "TLS passthrough: the clients do TLS with TLS backends; the proxy reads the name in\n"
          "their hello (\"%s\"), picks the backend past a first route for \"%s\" and\n"
          "relays the bytes untouched (corvex passthrough, HAProxy req.ssl_sni).\n",
          kRoutedName, kMissedName);
    }
    for (const Mode& mode : options_.modes) {
      std::printf("\n%s", formatTable(results_, label(mode), names_.all, labels, ratios,
                                      options_.repeat > 1)
                              .c_str());
    }
  }

 private:
  /// The mode as the tables and the progress lines name it; a run with the
  /// header or with routes says so, to be set beside one without.
  std::string label(const Mode& mode) const {
    // The text is also the first key of the results: record() and print() both go through here, so
    // a suffix added here reaches both alike.
    std::string text = mode.name;
    if (options_.routing != Routing::None) text += ", routed by server name";
    if (options_.proxyHeader) text += ", with PROXY header";
    return text;
  }

  // Called afresh for each proxy started, so every one gets newly picked listening ports, while
  // the backend ports are those the harness already listens on.
  ProxySetup setupFor(const System& system, const Mode& mode, const LoadHarness& harness) const {
    ProxySetup setup;
    setup.mode = mode;
    setup.files = files_;
    // The idle phase holds options_.idle connections through the proxy at once, so the limit has
    // to grow with it. The default of 2000 gives 4000, which leaves room for the streams and
    // slots, each capped at 256.
    setup.maxConnections = options_.idle + 2000;
    setup.threads = options_.cpus;
    setup.proxyHeader = options_.proxyHeader;
    setup.routing = options_.routing;
    if (setup.routing != Routing::None) {
      auto port = freeLoopbackPort();
      setup.unusedPort = port ? *port : 0;
    }
    // Each role has its own listener leading to its own backend. The role's number is the index in
    // both arrays, and startProxy() and measure() look ports up by the same cast.
    for (int role = 0; role < kBackendRoles; ++role) {
      setup.backendPorts[role] = harness.backendPort(static_cast<BackendRole>(role));
      auto port = freeLoopbackPort();
      setup.listenPorts[role] = port ? *port : 0;
    }
    if (system.observed) {
      setup.logPath = scratch_.file("corvex-connections.log");
      auto port = freeLoopbackPort();
      if (port) setup.metricsPort = *port;
    }
    return setup;
  }

  // Writes the configuration, starts the program and waits until it accepts connections. Each
  // failure is printed and gives nullopt, on which measure() returns, so the system has no figures
  // for this mode and run.
  std::optional<TunnelProcess> startProxy(const System& system, const ProxySetup& setup) const {
    const std::string config = scratch_.file(system.haproxy ? "haproxy.cfg" : "corvex.json");
    // A Status that holds a value is a failure. write() is given the bare file name and the
    // command line the full path, so the part after the last slash is cut out: "/x/haproxy.cfg"
    // gives "haproxy.cfg".
    if (Status failed =
            scratch_.write(config.substr(config.rfind('/') + 1),
                           system.haproxy ? haproxyConfig(setup) : corvexConfig(setup))) {
      std::fprintf(stderr, "%s\n", failed->text.c_str());
      return std::nullopt;
    }
    // Both programs are told to stay in the foreground. One that detached would leave the spawned
    // process, whose pid measure() hands to the harness, without the work to be measured.
    std::vector<std::string> command =
        system.haproxy
            ? std::vector<std::string>{system.binary, "-db", "-f", config}
            : std::vector<std::string>{system.binary, "--foreground", "--mono", "--config", config};
    auto proxy = TunnelProcess::spawn(system.label, pinnedCommand(cpus_.proxy, command),
                                      scratch_.file("proxy-output.log"));
    if (!proxy) {
      std::fprintf(stderr, "%s\n", proxy.error().text.c_str());
      return std::nullopt;
    }
    // The echo listener is the one waited for because measure() connects to it first.
    const int echoPort = setup.listenPorts[static_cast<int>(BackendRole::Echo)];
    if (Status failed = proxy->waitListening(echoPort, 10s)) {
      std::fprintf(stderr, "%s\n", failed->text.c_str());
      return std::nullopt;
    }
    return std::move(*proxy);
  }

  // Repeated runs add further values under the same three keys; the tables show their median.
  void record(const Mode& mode, const std::string& figure, const System& system, double value) {
    results_.add(label(mode), figure, system.label, value);
  }

  // Takes one system through a whole session: start, warm-up, idle, latency, new connections,
  // bulk, stop. Idle memory is weighed before the heavier phases, whose buffers could otherwise
  // already be part of the proxy's resident memory and hide the growth.
  void measure(const System& system, const Mode& mode, LoadHarness& harness) {
    const ProxySetup setup = setupFor(system, mode, harness);
    std::optional<TunnelProcess> proxy = startProxy(system, setup);
    if (!proxy) return;
    // Must come before any phase: it tells the harness which process to account for and whether
    // clients speak TLS. A null context stands for plain clients. The pid is new for each system,
    // so this cannot be done once per harness.
    harness.target(proxy->pid(), mode.tlsListen ? &clientTls_ : nullptr);
    const auto port = [&](BackendRole role) { return setup.listenPorts[static_cast<int>(role)]; };
    // Each worker sets itself up on its first connections, which is not a
    // cost of the connections measured.
    harness.newConnections(port(BackendRole::Echo), 4, 300ms);

    // With --idle 0 the phase is skipped and the row gets no value. Failed connections are
    // reported, yet the figure is still recorded.
    if (!system.observed && options_.idle > 0) {
      const IdleFigures idle = harness.idle(port(BackendRole::Echo), options_.idle, 30s);
      if (idle.failed > 0) {
        std::fprintf(stderr, "  idle: %d of %d connections failed or were dropped\n", idle.failed,
                     options_.idle);
      }
      record(mode, FigureNames::kIdle, system, idle.kibPerConnection);
    }
    if (!system.observed) {
      const LatencyFigures latency = harness.latency(
          port(BackendRole::Echo), options_.pings, std::chrono::milliseconds(options_.phaseMillis));
      if (latency.samples < 100) {
        // Under a hundred, p99 is the slowest single round trip.
        std::fprintf(stderr, "  round trips: only %llu\n",
                     static_cast<unsigned long long>(latency.samples));
      }
      record(mode, FigureNames::kP50, system, latency.p50Micros);
      record(mode, FigureNames::kP99, system, latency.p99Micros);
    }
    // The one timed phase that a system with logs and metrics also goes through, so its column has
    // values for new connections alone.
    const ConnectFigures connections = harness.newConnections(
        port(BackendRole::Echo), options_.slots, std::chrono::milliseconds(options_.phaseMillis));
    if (connections.failed > 0) {
      std::fprintf(stderr, "  new connections: %llu failed\n",
                   static_cast<unsigned long long>(connections.failed));
    }
    record(mode, FigureNames::kConnections, system, connections.perSecond);
    record(mode, FigureNames::kConnectionCpu, system, connections.cpuMicrosPerConnection);
    if (options_.cpus == 2) {
      // The share is a fraction and the row a percentage: 0.5 is recorded as 50, an even split
      // between two threads.
      record(mode, FigureNames::kBusiestThread, system, 100 * connections.busiestThreadShare);
    }
    if (!system.observed) measureBulk(system, mode, harness, port);
    if (stopRequested()) return;  // the destructor ends the proxy
    // The exit status is judged for corvex builds only. A stop that yields no status is printed as
    // -1, followed by the proxy's own output; the figures already recorded stay.
    auto status = proxy->stop(5s);
    if (!system.haproxy && (!status || *status != 0)) {
      std::fprintf(stderr, "%s ended with status %d:\n%s", system.label.c_str(),
                   status ? *status : -1, proxy->log().c_str());
    }
  }

  // Four phases per system: each way with one connection, then with options_.streams. At the
  // defaults that asks for 4 times 2000 ms, or 8 seconds. Upward the backend is the sink that
  // receives, downward the source that sends.
  template <class PortOf>
  void measureBulk(const System& system, const Mode& mode, LoadHarness& harness,
                   const PortOf& port) {
    const auto length = std::chrono::milliseconds(options_.bulkMillis);
    for (const BackendRole role : {BackendRole::Sink, BackendRole::Source}) {
      const char* way = role == BackendRole::Sink ? "up" : "down";
      for (const int connections : {1, options_.streams}) {
        if (stopRequested()) return;
        const BulkFigures bulk = harness.bulk(port(role), role, connections, length);
        // Corruption is only reported; the throughput of that phase is recorded all the same.
        if (bulk.corrupted > 0) {
          std::fprintf(stderr, "  %s %d conn: %d connections received other bytes than sent\n", way,
                       connections, bulk.corrupted);
        }
        record(mode, names_.bulk(way, connections, "MB/s"), system, bulk.mbPerSecond);
        record(mode, names_.bulk(way, connections, "CPU s/GB"), system, bulk.cpuSecondsPerGB);
        // A spread needs at least two connections to compare. These conditions must match those in
        // FigureNames, or values and rows no longer meet.
        if (connections > 1) {
          record(mode, names_.bulk(way, connections, "spread"), system, bulk.spread);
          if (options_.cpus == 2) {
            record(mode, names_.bulk(way, connections, FigureNames::kThreadSpread), system,
                   bulk.threadSpread);
          }
        }
        record(mode, names_.bulk(way, connections, "load CPU %"), system, 100 * bulk.loadCpuShare);
      }
    }
  }

  // runComparison() keeps the objects behind these references alive until the tables are printed.
  const CompareOptions& options_;
  const ScratchDir& scratch_;
  const TlsFiles& files_;
  const TlsContext& clientTls_;
  const TlsContext& backendTls_;
  // The load half has been applied by pinLoad() already; only the proxy half is read here, for
  // each start.
  Cpus cpus_;
  FigureNames names_;
  Results results_;
};

// Does nothing but ask for a stop. The loops check stopRequested() between steps, so the proxy and
// the scratch directory are released by normal returns.
void stopOnSignal(int) { requestStop(); }

// Returns the exit status: 0 after the tables, 2 when the setup fails, 130 after SIGINT or
// SIGTERM.
int runComparison(const CompareOptions& options) {
  const Cpus cpus = pinLoad(options.cpus);
  if (!cpus.proxy.empty()) {
    std::fprintf(stderr, "proxy on CPU %s, load on CPU %s\n", cpuList(cpus.proxy).c_str(),
                 cpuList(cpus.load).c_str());
  } else {
    std::fprintf(stderr, "fewer than 2 CPUs available: proxy and load run unpinned\n");
  }
  auto scratch = ScratchDir::create();
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().text.c_str());
    return 2;
  }
  auto files = makeTlsFiles(*scratch);
  if (!files) {
    std::fprintf(stderr, "certificates: %s\n", files.error().text.c_str());
    return 2;
  }
  auto clientTls = TlsContext::client(files->caCert);
  auto backendTls = TlsContext::server(files->backendCert, files->backendKey);
  // Both contexts are built before either is checked, and the error shown is the client's if that
  // one failed, otherwise the backend's.
  if (!clientTls || !backendTls) {
    std::fprintf(stderr, "TLS: %s\n",
                 (clientTls ? backendTls.error() : clientTls.error()).text.c_str());
    return 2;
  }
  Comparison comparison(options, *scratch, *files, *clientTls, *backendTls, cpus);
  // Runs are the outer loop, so the repeats of one mode lie apart in time. A slow spell of the
  // machine then touches one run of several modes rather than every sample of a single mode, which
  // the median could not correct.
  for (int run = 1; run <= options.repeat && !stopRequested(); ++run) {
    for (const Mode& mode : options.modes) {
      if (!stopRequested()) comparison.runMode(mode, run);
    }
  }
  // An interrupted comparison prints no tables, since its systems may have unequal numbers of
  // samples.
  if (stopRequested()) {
    std::fprintf(stderr, "interrupted\n");
    return 130;
  }
  comparison.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parseCompareOptions(args, CORVEX_BIN);
  // Help that was asked for goes to stdout with status 0; after a bad option the same text follows
  // the error on stderr with status 2.
  if (!options || options->help) {
    if (!options) std::fprintf(stderr, "%s\n", options.error().text.c_str());
    std::fputs(compareUsage().c_str(), options ? stdout : stderr);
    return options ? 0 : 2;
  }
  // TLS writes go through write(2): a peer that is gone must not end the tool.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, stopOnSignal);
  std::signal(SIGTERM, stopOnSignal);
  // The load side holds both the client and the backend end of each connection, so 2000 idle ones
  // take at least 4000 descriptors, more than the common soft limit of 1024.
  raiseDescriptorLimit();
  // Line buffering keeps the output flowing line by line when stdout is a pipe or a file, where it
  // would be fully buffered.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return runComparison(*options);
}
