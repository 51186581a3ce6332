// Command-line parsing: the option table, the accepted forms and their messages.
#include "app/options.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/exit_status.hpp"
#include "core/format.hpp"

namespace corvex::app {

namespace {

// Turns the argument vector into either a filled Options or the text and status the process ends
// with. parseOptions runs one Parser over the arguments, and the kOptions entry found for a name
// decides its handling: a member pointer takes a truth value, a null one takes a text. A failure
// or -h fills stop_, which wins over options already set. The usage listing is built from the same
// table, so an added entry reaches parsing and listing together. modesConflict is a separate
// check, for the caller to make on the finished result.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  bool Options::*flag = nullptr;  // null for the one text option
};

// Registration order; the listing sorts by name.
constexpr std::array<OptionDef, 9> kOptions{{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).",
     &Options::daemon},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.",
     &Options::passphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr},
}};

const OptionDef* findOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Exact spellings, so "tRUE" and the empty value of "--mono=" give nullopt, which setSwitch turns
// into a parse failure.
std::optional<bool> parseTruth(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, value) != kTrue.end()) return true;
  if (std::ranges::find(kFalse, value) != kFalse.end()) return false;
  return std::nullopt;
}

// Walks the arguments once; the first failure or -h ends the walk.
class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {
    if (!args_.empty()) options_.program = args_[0];
  }

  std::variant<Options, ParseStop> run() {
    while (next_ < args_.size() && parseOne() == Step::Continue) {
    }
    // stop_ is tested first because options_ may be half filled when the walk fails.
    if (stop_) return *stop_;
    return options_;
  }

 private:
  enum class Step { Continue, Done };

  Step parseOne() {
    const std::string& arg = args_[next_];
    // A lone "-" or a plain word ends the walk without being consumed.
    if (arg.size() < 2 || arg[0] != '-') return Step::Done;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next_;  // "--" ends the options and is consumed
        return Step::Done;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects "---x", "-=x" and "--=x", so the name has at least one character from here on.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: %s", {arg});
    }
    // Consumed before the value is handled, so that next_ already points at the argument setText
    // may take.
    ++next_;

    std::optional<std::string_view> value;
    // Splits at the first '=': "--config=a=b" gives the name "config" and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Reached because "h" has no table entry; "--help" has one and sets a flag instead.
      if (name == "h") {
        stop_ = ParseStop{optionListing(options_.program), kExitOk};
        return Step::Done;
      }
      return fail("flag provided but not defined: -%s", {name});
    }
    if (def->flag != nullptr) return setSwitch(*def, value);
    return setText(*def, value);
  }

  Step setSwitch(const OptionDef& def, std::optional<std::string_view> value) {
    // A switch never takes the next argument: in "--mono false" mono becomes true and "false" ends
    // the walk. Switching off needs "--mono=false", and the last setting wins.
    const auto truth = value ? parseTruth(*value) : std::optional<bool>(true);
    if (!truth) {
      return fail("invalid boolean value %q for -%s: %v", {*value, def.name, "parse error"});
    }
    options_.*def.flag = *truth;
    return Step::Continue;
  }

  // The value may come from the next argument, even one that starts with a dash.
  Step setText(const OptionDef& def, std::optional<std::string_view> value) {
    if (!value) {
      if (next_ >= args_.size()) return fail("flag needs an argument: -%s", {def.name});
      value = args_[next_++];
    }
    // Writes config directly, since that is the one table entry without a flag; a second text
    // option would need its own target here.
    options_.config = std::string(*value);
    return Step::Continue;
  }

  Step fail(std::string_view format, std::initializer_list<FormatArg> args) {
    stop_ =
        ParseStop{formatText(format, args) + "\n" + optionListing(options_.program), kExitSettings};
    return Step::Done;
  }

  std::span<const std::string> args_;
  std::size_t next_ = 1;
  Options options_;
  std::optional<ParseStop> stop_;
};

}  // namespace

std::variant<Options, ParseStop> parseOptions(std::span<const std::string> args) {
  return Parser(args).run();
}

std::string optionListing(std::string_view program) {
  std::array<const OptionDef*, kOptions.size()> sorted{};
  std::ranges::transform(kOptions, sorted.begin(), [](const OptionDef& s) { return &s; });
  // Byte order puts "show-pid" before "showcfg", because '-' sorts below 'c'.
  std::ranges::sort(sorted, {}, &OptionDef::name);

  std::string out = formatText("Usage of %s:\n", {program});
  for (const OptionDef* def : sorted) {
    out += "  -";
    out += def->name;
    if (def->flag == nullptr) out += " string";
    out += "\n    \t";
    out += def->help;
    out += "\n";
  }
  return out;
}

bool modesConflict(const Options& options) {
  // Counts final values, so "--daemon=false" adds nothing, while "--help --version" gives 2 and
  // conflicts.
  const int chosen = int(options.foreground) + int(options.daemon) + int(options.showcfg) +
                     int(options.help) + int(options.version);
  return chosen > 1;
}

}  // namespace corvex::app
