// The fleet load client's command line, parsed without I/O.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::bench {

/// What one run of the fleet load client does: `concurrency` connections
/// at a time through `target`, each a TLS handshake and `exchanges` round
/// trips of `size` checked bytes `pauseMs` apart, until `seconds` have
/// passed, `connections` were started (0: no limit) or SIGTERM/SIGINT.
struct FleetOptions {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string caPath;
  std::string serverName = "localhost";
  int concurrency = 8;
  int connections = 0;
  double seconds = 10;
  int exchanges = 1;
  int size = 1024;
  int pauseMs = 0;
  bool resume = false;  // offer each slot's last session to its next connection
};

/// Every option takes a value (`--name V` or `--name=V`) except --resume;
/// --target ADDRESS:PORT and --ca are required.
Result<FleetOptions> parseFleetOptions(const std::vector<std::string>& args);

/// The usage text of `bench_fleet`.
std::string fleetUsage();

}  // namespace corvex::bench
