// The load tool's command line, with hard caps so that a run stays bounded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvex::bench {

inline constexpr int kMaxClients = 500;
inline constexpr int kMaxSeconds = 30;
inline constexpr int kMaxIdle = 5000;
inline constexpr std::uint64_t kMaxShortConnections = 1000000;

struct LoadOptions {
  std::string corvex;  // the binary under load
  int clients = 50;    // streaming clients, and short-connection slots
  int seconds = 5;     // length of the streaming and the short-connection phase
  int idle = 1000;     // idle connections held while memory is read
  std::uint64_t maxShort = 200000;
  bool help = false;
};

/// A whole number from `low` to `high` given to --`name`; an error naming
/// the option and its range otherwise.
Result<std::int64_t> parseWholeNumber(const std::string& name, const std::string& text,
                                      std::int64_t low, std::int64_t high);

/// One option of a command line: its name without "--", and its value (empty
/// for a flag).
struct OptionArg {
  std::string name;
  std::string value;
};

/// Splits "--name value", "--name=value" and the given flags (options
/// without a value; "-h" stands for "help"); anything else is an error.
Result<std::vector<OptionArg>> splitOptions(std::span<const std::string> args,
                                            std::span<const std::string_view> flags);

inline constexpr std::string_view kHelpOnly[] = {"help"};

/// A tool's options from its command line: `Options` (with `corvex` and
/// `help`) starts with `defaultBinary`, --help sets `help`, and every other
/// option goes to `set(options, name, value)`, which fails on what it does
/// not know. `flags` (which must hold "help") take no value; `set` gets
/// them with an empty one.
template <typename Options, typename Set>
Result<Options> parseToolOptions(std::span<const std::string> args,
                                 const std::string& defaultBinary, Set set,
                                 std::span<const std::string_view> flags = kHelpOnly) {
  Options options;
  options.corvex = defaultBinary;
  auto split = splitOptions(args, flags);
  if (!split) return split.error();
  for (const OptionArg& option : *split) {
    if (option.name == "help") {
      options.help = true;
      continue;
    }
    if (Status failed = set(options, option.name, option.value)) return *failed;
  }
  return options;
}

/// Parses "--name value" or "--name=value" for corvex, clients, seconds, idle
/// and max-short, and --help. A value outside its range fails naming it.
Result<LoadOptions> parseLoadOptions(std::span<const std::string> args,
                                     const std::string& defaultBinary);

std::string loadUsage();

}  // namespace corvex::bench
