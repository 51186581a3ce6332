// bench_fleet: the echo backend and the TLS load client of scripts/fleet.sh.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/fleet_client.hpp"
#include "fleet/fleet_options.hpp"
#include "load/echo_backend.hpp"

namespace {

// Picks one of two modes by the first argument: echo serves a backend until a stop signal, load
// runs the TLS client and prints its tally. Echo mode blocks the stop signals and waits for them
// in sigwait, while load mode installs a handler that only sets this flag, which the client's loop
// polls. The exit status is 0 for a finished run, 1 for one that could not be done and 2 for a bad
// command line.
std::atomic<bool> stopAsked{false};

void askStop(int) { stopAsked.store(true); }

// Without SA_RESTART, so that a wait ends early when the signal comes.
void onStopSignals() {
  struct sigaction action {};
  action.sa_handler = askStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE, which the client counts as
  // a reset, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int serveEcho() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the backend's thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto backend = corvex::bench::EchoBackend::start();
  if (!backend) {
    std::fprintf(stderr, "bench_fleet echo: %s\n", backend.error().text.c_str());
    return 1;
  }
  std::printf("%d\n", (*backend)->port());
  // Output to a pipe is fully buffered and the process now blocks in sigwait, so without the flush
  // a reader would not see the port.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}

int runLoad(const std::vector<std::string>& args) {
  auto options = corvex::bench::parseFleetOptions(args);
  if (!options) {
    std::fprintf(stderr, "bench_fleet: %s\n%s", options.error().text.c_str(),
                 corvex::bench::fleetUsage().c_str());
    return 2;
  }
  onStopSignals();
  auto tally = corvex::bench::runFleetLoad(*options, stopAsked);
  if (!tally) {
    std::fprintf(stderr, "bench_fleet: %s\n", tally.error().text.c_str());
    return 1;
  }
  // Failed connections do not change the exit status; they show only in this line.
  std::fputs(corvex::bench::tallyLine(*tally).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "echo" && args.size() == 1) return serveEcho();
  if (!args.empty() && args[0] == "load") return runLoad({args.begin() + 1, args.end()});
  std::fputs(corvex::bench::fleetUsage().c_str(), args.empty() ? stdout : stderr);
  return args.empty() ? 0 : 2;
}
