// The comparison's command line, with caps so that a run stays bounded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compare/proxies.hpp"
#include "core/error.hpp"

namespace corvex::bench {

struct CompareOptions {
  std::string corvex;                   // the binary measured
  std::optional<std::string> baseline;  // an older corvex, measured as "before"
  std::string haproxy = "haproxy";
  int repeat = 3;
  int bulkMillis = 2000;   // each bulk phase
  int phaseMillis = 2000;  // the new-connection and the latency phase
  int streams = 16;        // connections of the many-stream bulk phases
  int slots = 8;           // new connections under way at a time
  int pings = 4;           // held connections of the latency phase
  int idle = 2000;         // idle connections weighed
  int cpus = 1;            // the proxy's CPUs (its workers or threads); 2: the load shares them
  // Every mode by default; the modes that route with --routing.
  std::vector<Mode> modes;
  bool proxyHeader = false;  // clients send a PROXY line, the proxies take and send one
  Routing routing = Routing::None;
  bool help = false;
};

/// "--name value" or "--name=value"; a value out of its range fails naming
/// the option. --modes takes a comma-separated list of mode keys;
/// --proxy-header takes no value. --routing terminated takes only modes that
/// end TLS (tls-plain and tls-tls by default); --routing passthrough runs
/// kPassthroughMode alone and takes no --modes.
Result<CompareOptions> parseCompareOptions(std::span<const std::string> args,
                                           const std::string& defaultBinary);

std::string compareUsage();

}  // namespace corvex::bench
