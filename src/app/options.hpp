// The nine command-line options, their parser and the rule that one mode is chosen.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvex::app {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
  /// The program's first command-line argument, the name it was started by.
  std::string program;
  /// The whole command line, for a copy of the run started the same way.
  std::vector<std::string> commandLine;
};

/// Why parsing ended the process before the main routine: the whole text for
/// the standard error output (message line and listing, or the listing alone
/// for -h) and the exit status.
struct ParseStop {
  std::string text;
  int status = 0;
};

/// Parses the argument vector (`args[0]` is the program name). Options stop at
/// the first non-option, a lone "-", or after "--"; what follows is ignored.
std::variant<Options, ParseStop> parseOptions(std::span<const std::string> args);

/// The generic listing of every option, in ascending byte order of name.
std::string optionListing(std::string_view program);

/// True when more than one of the five mode options is set.
bool modesConflict(const Options& options);

inline constexpr std::string_view kModesConflictMessage =
    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.";

}  // namespace corvex::app
