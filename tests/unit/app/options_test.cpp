// Command-line parsing: accepted forms, messages, stops and the one-mode rule.
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/expected_texts.hpp"

namespace corvex::app {
namespace {

// Drives parseOptions() through tables of argument lists. The call yields either Options or a
// ParseStop with a text and an exit status; parse() puts the program name in front, and parsed()
// goes on to demand Options. FormCase rows describe accepted lines, StopCase rows the lines that
// end parsing with the listing, after a message or alone. The expected listing is built once here
// and shared, so the stop texts of the table are compared in full.
const std::string kListing = test::expectedOptionListing("corvex");

std::variant<Options, ParseStop> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "corvex");
  return parseOptions(args);
}

Options parsed(const std::vector<std::string>& args) {
  auto result = parse(args);
  if (auto* stop = std::get_if<ParseStop>(&result)) {
    // A non-fatal failure: the test goes on with default options and may report further
    // differences.
    ADD_FAILURE() << "parsing stopped: " << stop->text;
    return {};
  }
  return std::get<Options>(result);
}

TEST(OptionListing, SortedByNameWithHelpTexts) { EXPECT_EQ(optionListing("corvex"), kListing); }

// Each accepted form, as the set of options it leaves behind.
struct FormCase {
  std::vector<std::string> args;
  Options expected;
};

// `change` is applied to options that already carry the program name, since parse() supplies
// "corvex" and the tests compare it.
Options with(auto&& change) {
  Options o;
  o.program = "corvex";
  change(o);
  return o;
}

// Readable parameters in failure messages and test names.
void printArgs(const std::vector<std::string>& args, std::ostream* out) {
  // Comparing addresses, not texts, finds the first argument, so a later argument with the same
  // text still gets its blank.
  for (const auto& a : args) *out << (&a == &args.front() ? "" : " ") << a;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints.
void PrintTo(const FormCase& c, std::ostream* out) { printArgs(c.args, out); }

class AcceptedForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(AcceptedForms, SetOptions) {
  const Options got = parsed(GetParam().args);
  const Options& want = GetParam().expected;
  EXPECT_EQ(got.foreground, want.foreground);
  EXPECT_EQ(got.daemon, want.daemon);
  EXPECT_EQ(got.showPid, want.showPid);
  EXPECT_EQ(got.showcfg, want.showcfg);
  EXPECT_EQ(got.passphrase, want.passphrase);
  EXPECT_EQ(got.help, want.help);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.mono, want.mono);
  EXPECT_EQ(got.config, want.config);
  EXPECT_EQ(got.program, want.program);
}

// Rows with an empty change expect the defaults. In {"--mono", "-mono=0"} the first argument sets
// mono and the second clears it, so nothing is left; in {"-version", "--", "--nothing"} the
// unknown name raises no error, as the options ended before it.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedForms,
    ::testing::Values(
        FormCase{{}, with([](Options&) {})},
        FormCase{{"-mono", "--show-pid"}, with([](Options& o) { o.mono = o.showPid = true; })},
        FormCase{{"--showcfg", "--mono", "--passphrase"},
                 with([](Options& o) { o.showcfg = o.mono = o.passphrase = true; })},
        // --mono=false is the same as leaving it out; later occurrences win.
        FormCase{{"--mono=false"}, with([](Options&) {})},
        FormCase{{"--mono", "-mono=0"}, with([](Options&) {})},
        FormCase{{"--mono=F", "--mono=T"}, with([](Options& o) { o.mono = true; })},
        FormCase{{"--config", "a.json", "-config=b.json"},
                 with([](Options& o) { o.config = "b.json"; })},
        // The next argument is the value even when it looks like an option.
        FormCase{{"--config", "--daemon"}, with([](Options& o) { o.config = "--daemon"; })},
        FormCase{{"--config=", "--mono"}, with([](Options& o) { o.mono = true; })},
        FormCase{{"--config=a=b"}, with([](Options& o) { o.config = "a=b"; })},
        // A switch never takes the following argument as its value.
        FormCase{{"--mono", "false"}, with([](Options& o) { o.mono = true; })},
        // The first non-option, a lone dash or "--" ends the options.
        FormCase{{"file.json", "--daemon"}, with([](Options&) {})},
        FormCase{{"--mono", "-", "--daemon"}, with([](Options& o) { o.mono = true; })},
        FormCase{{"--", "--daemon"}, with([](Options&) {})},
        FormCase{{"--", "-x"}, with([](Options&) {})},
        FormCase{{"-version", "--", "--nothing"}, with([](Options& o) { o.version = true; })}));

TEST(AcceptedForms, TwelveTruthValues) {
  for (const std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(parsed({"--daemon=" + v}).daemon) << v;
  }
  for (const std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The plain --daemon first sets the switch, so a false result comes from the value and not
    // from the default.
    EXPECT_FALSE(parsed({"--daemon", "--daemon=" + v}).daemon) << v;
  }
}

struct StopCase {
  std::vector<std::string> args;
  std::string message;  // the line before the listing; empty for the listing alone
  // 0 when help was asked for with -h, 2 when the arguments were wrong.
  int status;
};

void PrintTo(const StopCase& c, std::ostream* out) { printArgs(c.args, out); }

class ParseStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ParseStops, PrintMessageAndListing) {
  auto result = parse(GetParam().args);
  // Fatal, because std::get below throws when the variant holds Options.
  ASSERT_TRUE(std::holds_alternative<ParseStop>(result));
  const auto& stop = std::get<ParseStop>(result);
  const std::string line = GetParam().message.empty() ? "" : GetParam().message + "\n";
  EXPECT_EQ(stop.text, line + kListing);
  EXPECT_EQ(stop.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ParseStops,
    ::testing::Values(
        StopCase{{"-h"}, "", 0}, StopCase{{"--h=x"}, "", 0},
        StopCase{{"--mono", "-h", "--nothing"}, "", 0},
        StopCase{{"-x"}, "flag provided but not defined: -x", 2},
        StopCase{{"--x=1"}, "flag provided but not defined: -x", 2},
        StopCase{{"--Mono"}, "flag provided but not defined: -Mono", 2},
        StopCase{{"---mono"}, "bad flag syntax: ---mono", 2},
        StopCase{{"-=mono"}, "bad flag syntax: -=mono", 2},
        StopCase{{"--="}, "bad flag syntax: --=", 2},
        StopCase{{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error", 2},
        StopCase{{"--mono="}, "invalid boolean value \"\" for -mono: parse error", 2},
        StopCase{{"--help=\"x\""}, "invalid boolean value \"\\\"x\\\"\" for -help: parse error", 2},
        // Control and invisible characters are shown by their escapes.
        StopCase{{"--mono=\a\x01\xc2\xa0\xff"},
                 "invalid boolean value \"\\a\\x01\\u00a0\\xff\" for -mono: parse error",
                 2},
        StopCase{{"--config"}, "flag needs an argument: -config", 2},
        StopCase{{"--mono", "-config"}, "flag needs an argument: -config", 2},
        // The first error ends parsing; a later -h is never seen.
        StopCase{{"-x", "-h"}, "flag provided but not defined: -x", 2}));

TEST(ParseStops, ListingNamesTheProgramAsStarted) {
  const std::vector<std::string> args{"./bin/corvex", "-h"};
  const auto result = parseOptions(args);
  ASSERT_TRUE(std::holds_alternative<ParseStop>(result));
  // The program name is taken over as given, path included, and not cut down to its last part.
  EXPECT_TRUE(std::get<ParseStop>(result).text.starts_with("Usage of ./bin/corvex:\n"));
}

TEST(ModesConflict, CountsOnlyTheFiveModes) {
  EXPECT_FALSE(modesConflict(parsed({})));
  // Five options at once without a conflict, so at most one of them counts as a mode.
  EXPECT_FALSE(modesConflict(
      parsed({"--showcfg", "--mono", "--passphrase", "--show-pid", "--config", "x"})));
  EXPECT_TRUE(modesConflict(parsed({"--foreground", "--daemon"})));
  EXPECT_TRUE(modesConflict(parsed({"--help", "--version"})));
  EXPECT_TRUE(modesConflict(parsed({"--showcfg", "--version", "--daemon"})));
  // The value decides, not the mention: --daemon=false leaves only one mode set.
  EXPECT_FALSE(modesConflict(parsed({"--foreground", "--daemon=false"})));
}

}  // namespace
}  // namespace corvex::app
