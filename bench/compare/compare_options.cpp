// The comparison's command line, with caps so that a run stays bounded.
#include "compare/compare_options.hpp"

#include "load/load_options.hpp"

namespace corvex::bench {

namespace {

// One numeric option: its name without the dashes, the field it sets and the lowest and highest
// value taken. The member pointer lets setOption() handle them all in one loop.
struct Bounded {
  const char* name;
  int CompareOptions::*field;
  int low;
  int high;
};

// Some bounds carry meaning elsewhere. streams starts at 2 so that the many-stream phase differs
// from the single one, idle may be 0 to skip its phase, and cpus ends at 2 because pinLoad() picks
// no more than two. The usage text repeats most of these numbers by hand.
constexpr Bounded kBounded[] = {
    {"repeat", &CompareOptions::repeat, 1, 20},
    {"bulk-ms", &CompareOptions::bulkMillis, 100, 30000},
    {"phase-ms", &CompareOptions::phaseMillis, 100, 30000},
    {"streams", &CompareOptions::streams, 2, 256},
    {"slots", &CompareOptions::slots, 1, 256},
    {"pings", &CompareOptions::pings, 1, 64},
    {"idle", &CompareOptions::idle, 0, kMaxIdle},
    {"cpus", &CompareOptions::cpus, 1, 2},
};

// Splits at commas and keeps the order given, which becomes the order of measuring and of the
// tables. One unknown key refuses the whole list, so a successful result has at least one mode;
// settleModes() relies on that to read an empty list as "not given".
Result<std::vector<Mode>> parseModes(const std::string& text) {
  std::vector<Mode> modes;
  std::size_t start = 0;
  // The comparison includes the end of the text so that an empty last item is seen. For
  // "tls-plain," the comma is at 9, start becomes 10, equal to the size, and the empty key is
  // refused. Without a trailing comma, start ends one past the size and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string key = text.substr(start, end - start);
    const Mode* found = nullptr;
    for (const Mode& mode : kModes) {
      if (key == mode.key) found = &mode;
    }
    if (found == nullptr) {
      return Error{
          "--modes takes plain-plain, tls-plain, plain-tls or tls-tls separated by "
          "commas, not \"" +
          key + "\""};
    }
    modes.push_back(*found);
    start = end + 1;
  }
  return modes;
}

// Refuses an empty path but does not look for the program; a wrong path shows only when the
// program is started.
Status setPath(std::string& field, const std::string& name, const std::string& value) {
  if (value.empty()) return Error{"--" + name + " takes the path of a program"};
  field = value;
  return std::nullopt;
}

// On an unknown word the routing keeps its former value and the error names the word.
Status setRouting(Routing& routing, const std::string& value) {
  if (value == "terminated") {
    routing = Routing::Terminated;
  } else if (value == "passthrough") {
    routing = Routing::Passthrough;
  } else {
    return Error{"--routing takes terminated or passthrough, not \"" + value + "\""};
  }
  return std::nullopt;
}

// The modes a run measures once every option is read: --routing decides
// the default and which of the given ones make sense.
Status settleModes(CompareOptions& options) {
  switch (options.routing) {
    case Routing::None:
      if (options.modes.empty()) options.modes.assign(kModes.begin(), kModes.end());
      return std::nullopt;
    case Routing::Terminated:
      // Modes given by the user are checked before the default is filled in, and one that does not
      // end TLS refuses them all instead of being dropped silently.
      for (const Mode& mode : options.modes) {
        if (!mode.tlsListen) {
          return Error{std::string("--routing terminated picks by the name a TLS client sends: ") +
                       mode.key + " does not end TLS; use tls-plain or tls-tls"};
        }
      }
      if (options.modes.empty()) {
        for (const Mode& mode : kModes) {
          if (mode.tlsListen) options.modes.push_back(mode);
        }
      }
      return std::nullopt;
    case Routing::Passthrough:
      // The list can only be non-empty here if --modes was given, since the defaults are filled in
      // by this function itself.
      if (!options.modes.empty()) {
        return Error{
            "--routing passthrough runs its own mode (client TLS to a TLS backend): "
            "--modes does not go with it"};
      }
      options.modes = {kPassthroughMode};
      return std::nullopt;
  }
  // Each case above returns; this line serves a value outside the enumerators.
  return std::nullopt;
}

// Handles one option at a time and judges it alone. Rules that join two options wait for
// settleModes(), because --modes may come before or after --routing. A nullopt means the option
// was taken.
Status setOption(CompareOptions& options, const std::string& name, const std::string& value) {
  if (name == "corvex") return setPath(options.corvex, name, value);
  if (name == "haproxy") return setPath(options.haproxy, name, value);
  // emplace() makes the string that setPath() fills. That the optional holds a value is what later
  // adds the "before" system and its ratio.
  if (name == "baseline") return setPath(options.baseline.emplace(), name, value);
  if (name == "proxy-header") {
    // Reached with a value only as "--proxy-header=...".
    if (!value.empty()) return Error{"--proxy-header takes no value"};
    options.proxyHeader = true;
    return std::nullopt;
  }
  if (name == "routing") return setRouting(options.routing, value);
  if (name == "modes") {
    auto modes = parseModes(value);
    if (!modes) return modes.error();
    options.modes = *modes;
    return std::nullopt;
  }
  for (const Bounded& bounded : kBounded) {
    if (name != bounded.name) continue;
    auto parsed = parseWholeNumber(name, value, bounded.low, bounded.high);
    if (!parsed) return parsed.error();
    // The cast loses nothing, as the accepted range is itself given by two ints.
    options.*bounded.field = static_cast<int>(*parsed);
    return std::nullopt;
  }
  return Error{"unknown option --" + name};
}

}  // namespace

Result<CompareOptions> parseCompareOptions(std::span<const std::string> args,
                                           const std::string& defaultBinary) {
  // These names stand alone on the command line, so the argument after them is not taken as their
  // value.
  static constexpr std::string_view kFlags[] = {"help", "proxy-header"};
  auto options = parseToolOptions<CompareOptions>(args, defaultBinary, setOption, kFlags);
  if (!options) return options;
  // Runs once all options are read, so the outcome does not depend on their order.
  if (Status failed = settleModes(*options)) return *failed;
  return options;
}

// Defaults and ranges are written out here and must be kept in step with CompareOptions and
// kBounded; only the idle cap comes from its constant.
std::string compareUsage() {
  return "Usage: bench_compare [--corvex PATH] [--baseline PATH] [--haproxy PATH] [--repeat R]\n"
         "                     [--bulk-ms MS] [--phase-ms MS] [--streams N] [--slots N]\n"
         "                     [--pings N] [--idle N] [--modes LIST] [--proxy-header]\n"
         "                     [--routing terminated|passthrough] [--cpus 1|2]\n"
         "Measures corvex (and an older corvex given with --baseline, shown as \"before\") and\n"
         "HAProxy side by side on 127.0.0.1, the proxy pinned to one CPU and the load to\n"
         "another, in every mode of --modes (plain-plain, tls-plain, plain-tls, tls-tls).\n"
         "Defaults: repeat 3 (1-20), bulk-ms 2000 per bulk phase, phase-ms 2000 for the\n"
         "new-connection and latency phases (100-30000), streams 16 (2-256), slots 8 new\n"
         "connections at a time (1-256), pings 4 held connections (1-64), idle 2000 (0-" +
         std::to_string(kMaxIdle) +
         ").\n"
         "--proxy-header: every client connection starts with a PROXY v1 line, as behind a\n"
         "balancer; both proxies take it and send one to the backends (corvex accept-proxy and\n"
         "proxy-protocol v1, HAProxy accept-proxy and send-proxy), and the tables say so.\n"
         "--routing terminated: the proxy ends TLS and picks the backend by the client's server\n"
         "name, past a route that does not match (corvex routes, HAProxy use_backend by\n"
         "ssl_fc_sni); tls-plain and tls-tls only. --routing passthrough: the clients do TLS\n"
         "with TLS backends through a proxy that picks by the name in their hello and relays\n"
         "the bytes untouched (corvex passthrough, HAProxy req.ssl_sni); its own mode, \"TLS\n"
         "passthrough\".\n"
         "--cpus 2: the proxy runs on two CPUs (corvex with two workers, HAProxy with nbthread\n"
         "2) and the load on the same two; the tables add how evenly the proxy's two busiest\n"
         "threads share the new-connection and the bulk CPU time.\n";
}

}  // namespace corvex::bench
