// The fleet load client's command line, parsed without I/O.
#include "fleet/fleet_options.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

#include "load/load_options.hpp"

namespace corvex::bench {

namespace {

// Turns the command line into a FleetOptions or the first error found. parseFleetOptions has
// splitOptions part the arguments into names and values, looks each name up in a table of setters
// and lets the setter check and store the value. The required options are checked last, once all
// values are stored. A Status that tests true carries an error, so an empty one means success.
Result<double> number(const std::string& name, const std::string& text, double least) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: in 1k the parsing stops at the k, so it is refused. Empty
  // text fails too.
  if (ec != std::errc() || end != text.data() + text.size() || value < least) {
    return Error{"--" + name + ": not a number of at least " + std::to_string(int(least)) + ": " +
                 text};
  }
  return value;
}

Status target(FleetOptions& options, const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error{"--target: not ADDRESS:PORT: " + text};
  auto port = number("target", text.substr(colon + 1), 1);
  if (!port || *port > 65535) return Error{"--target: not ADDRESS:PORT: " + text};
  options.address = text.substr(0, colon);
  options.port = static_cast<int>(*port);
  return {};
}

using Setter = std::function<Status(FleetOptions&, const std::string&)>;

// Makes the setter for one int member. The lambda copies field, name and least, since it lives on
// in the table after this call has returned.
Setter integer(int FleetOptions::*field, const std::string& name, int least) {
  return [=](FleetOptions& options, const std::string& text) -> Status {
    auto value = number(name, text, least);
    if (!value) return value.error();
    options.*field = static_cast<int>(*value);
    return {};
  };
}

const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"target", target},
      {"ca",
       [](FleetOptions& o, const std::string& v) -> Status {
         o.caPath = v;
         return {};
       }},
      {"name",
       [](FleetOptions& o, const std::string& v) -> Status {
         o.serverName = v;
         return {};
       }},
      {"seconds",
       [](FleetOptions& o, const std::string& v) -> Status {
         // Stored as a double, so 2.5 seconds stays 2.5.
         auto value = number("seconds", v, 0);
         if (!value) return value.error();
         o.seconds = *value;
         return {};
       }},
      {"concurrency", integer(&FleetOptions::concurrency, "concurrency", 1)},
      {"connections", integer(&FleetOptions::connections, "connections", 0)},
      {"exchanges", integer(&FleetOptions::exchanges, "exchanges", 1)},
      {"size", integer(&FleetOptions::size, "size", 1)},
      {"pause-ms", integer(&FleetOptions::pauseMs, "pause-ms", 0)},
  };
  return table;
}

}  // namespace

Result<FleetOptions> parseFleetOptions(const std::vector<std::string>& args) {
  // Tells splitOptions which names stand without a value. A new flag also needs its own branch in
  // the loop, as the setters expect a value.
  static constexpr std::string_view kFlags[] = {"resume"};
  const auto split = splitOptions(args, kFlags);
  if (!split) return split.error();
  FleetOptions options;
  for (const OptionArg& option : *split) {
    if (option.name == "resume") {
      options.resume = true;
      continue;
    }
    const auto setter = setters().find(option.name);
    if (setter == setters().end()) return Error{"unknown option: --" + option.name};
    if (Status failed = setter->second(options, option.value)) return *failed;
  }
  // The target setter refuses port 0, so zero here means that the option was not given.
  if (options.port == 0) return Error{"--target ADDRESS:PORT is required"};
  if (options.caPath.empty()) return Error{"--ca is required"};
  return options;
}

// The defaults shown are written out by hand and must be kept equal to those in FleetOptions.
std::string fleetUsage() {
  return "usage: bench_fleet echo\n"
         "         serves an echo backend on 127.0.0.1 and prints its port\n"
         "       bench_fleet load --target ADDRESS:PORT --ca FILE [--name localhost]\n"
         "         [--concurrency 8] [--connections 0] [--seconds 10] [--exchanges 1]\n"
         "         [--size 1024] [--pause-ms 0] [--resume]\n"
         "         TLS connections, every byte echoed and checked; SIGTERM ends it after\n"
         "         the connections under way; prints one line of key=value figures\n";
}

}  // namespace corvex::bench
