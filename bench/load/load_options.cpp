// The load tool's command line, with hard caps so that a run stays bounded.
#include "load/load_options.hpp"

#include <algorithm>
#include <charconv>

namespace corvex::bench {

Result<std::int64_t> parseWholeNumber(const std::string& name, const std::string& text,
                                      std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  // Parsing stops at the first character that is no digit, so success alone isn't enough: "50x"
  // yields 50 with `end` left on the "x", and the comparison with the end of the text rejects it.
  // Empty text, a leading blank or a "+" sets `ec`, as does a number too large for 64 bits.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return Error{"--" + name + " takes a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not \"" + text + "\""};
  }
  return value;
}

Result<std::vector<OptionArg>> splitOptions(std::span<const std::string> args,
                                            std::span<const std::string_view> flags) {
  std::vector<OptionArg> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      options.push_back({"help", ""});
      continue;
    }
    if (!arg.starts_with("--") || arg.size() == 2) return Error{"unexpected argument: " + arg};
    std::string name = arg.substr(2);
    // Flags are looked up before a value is sought, so a flag never swallows the argument after
    // it.
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      options.push_back({name, ""});
      continue;
    }
    std::string value;
    // Only the first "=" separates, so "--corvex=/a=b" gives the value "/a=b". The value has to be
    // copied out before `name` is cut short.
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: in "--clients --idle 5", clients gets
      // "--idle" and the loop then stops at "5" as unexpected.
      value = args[++i];
    } else {
      return Error{"--" + name + " needs a value"};
    }
    options.push_back({std::move(name), std::move(value)});
  }
  return options;
}

namespace {

// Returns nothing on success and an error otherwise. "help" doesn't arrive here, since
// parseToolOptions handles it first. A repeated option overwrites the earlier value.
Status setOption(LoadOptions& options, const std::string& name, const std::string& value) {
  if (name == "corvex") {
    if (value.empty()) return Error{"--corvex takes the path of the corvex binary"};
    options.corvex = value;
    return std::nullopt;
  }
  struct Bounded {
    const char* name;
    std::int64_t low;
    std::int64_t high;
  };
  // A numeric option needs a row here and an assignment in the loop below. The range check comes
  // before the narrowing casts, so the caps must stay within `int` for the first three.
  static constexpr Bounded kBounded[] = {{"clients", 1, kMaxClients},
                                         {"seconds", 1, kMaxSeconds},
                                         {"idle", 0, kMaxIdle},
                                         {"max-short", 1, kMaxShortConnections}};
  for (const Bounded& bounded : kBounded) {
    if (name != bounded.name) continue;
    auto parsed = parseWholeNumber(name, value, bounded.low, bounded.high);
    if (!parsed) return parsed.error();
    if (name == "clients") options.clients = static_cast<int>(*parsed);
    if (name == "seconds") options.seconds = static_cast<int>(*parsed);
    if (name == "idle") options.idle = static_cast<int>(*parsed);
    if (name == "max-short") options.maxShort = static_cast<std::uint64_t>(*parsed);
    return std::nullopt;
  }
  return Error{"unknown option --" + name};
}

}  // namespace

Result<LoadOptions> parseLoadOptions(std::span<const std::string> args,
                                     const std::string& defaultBinary) {
  return parseToolOptions<LoadOptions>(args, defaultBinary, setOption);
}

std::string loadUsage() {
  // The caps follow the constants, but the defaults are plain text and must be changed together
  // with the initializers in LoadOptions.
  return "Usage: bench_load [--corvex PATH] [--clients N] [--seconds N] [--idle N] "
         "[--max-short N]\n"
         "Runs corvex in the foreground on one plain tunnel on 127.0.0.1 to an echo backend\n"
         "of its own and measures it. Limits: clients 1-" +
         std::to_string(kMaxClients) + " (default 50), seconds 1-" + std::to_string(kMaxSeconds) +
         " (default 5), idle 0-" + std::to_string(kMaxIdle) + " (default 1000), max-short 1-" +
         std::to_string(kMaxShortConnections) + " (default 200000).\n";
}

}  // namespace corvex::bench
