// Fuzz target: the option parser from an argument vector (arguments at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "core/exit_status.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace corvex;

// Splits at NUL bytes and keeps empty pieces: "a\0\0b" gives "a", "" and "b". Even empty input
// gives one empty argument, so callers may use args[0] without a check.
std::vector<std::string> argumentsOf(std::string_view input) {
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    // For the last piece end is npos; the count is then far larger than what is left, and substr
    // cuts it to the rest of the input.
    args.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

// Compares field by field, so a field added to the options is covered only once it is listed both
// here and in canonicalArguments.
bool sameOptions(const app::Options& a, const app::Options& b) {
  return a.foreground == b.foreground && a.daemon == b.daemon && a.showPid == b.showPid &&
         a.showcfg == b.showcfg && a.passphrase == b.passphrase && a.help == b.help &&
         a.version == b.version && a.mono == b.mono && a.config == b.config &&
         a.program == b.program;
}

// The options written out again in long forms that set every value.
std::vector<std::string> canonicalArguments(const app::Options& o) {
  // Writing =false as well as =true states each flag outright, so the second parse does not lean
  // on default values.
  auto flag = [](std::string_view name, bool on) {
    return "--" + std::string(name) + (on ? "=true" : "=false");
  };
  return {o.program,
          flag("foreground", o.foreground),
          flag("daemon", o.daemon),
          flag("show-pid", o.showPid),
          flag("showcfg", o.showcfg),
          flag("passphrase", o.passphrase),
          flag("help", o.help),
          flag("version", o.version),
          flag("mono", o.mono),
          "--config",
          o.config};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = argumentsOf(fuzz::asText(data, size));
  const auto parsed = app::parseOptions(args);
  const std::string listing = app::optionListing(args[0]);

  // The parser answers with either a stop, carrying a status and a text, or the options; a stop
  // ends the run here.
  if (const auto* stop = std::get_if<app::ParseStop>(&parsed)) {
    if (stop->status == kExitOk) {
      FUZZ_CHECK(stop->text == listing, stop->text);  // -h: the listing alone
    } else {
      FUZZ_CHECK(stop->status == kExitSettings, stop->text);
      // An error text is a message, a line feed and then the same listing, so it must be longer
      // than the listing alone.
      FUZZ_CHECK(stop->text.size() > listing.size() && stop->text.ends_with("\n" + listing),
                 stop->text);
    }
    return 0;
  }
  const auto& options = std::get<app::Options>(parsed);
  FUZZ_CHECK(options.program == args[0], options.program);
  const auto again = app::parseOptions(canonicalArguments(options));
  const auto* reparsed = std::get_if<app::Options>(&again);
  // The null test comes first in the condition, and the modesConflict check below also relies on
  // it before dereferencing.
  FUZZ_CHECK(reparsed != nullptr && sameOptions(*reparsed, options), options.config);
  FUZZ_CHECK(app::modesConflict(options) == app::modesConflict(*reparsed), "modesConflict");
  return 0;
}
