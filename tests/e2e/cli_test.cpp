// The binary's command line: banner framing, parser stops and the one-mode rule.
#include <gtest/gtest.h>

#include <ostream>

#include "support/expected_texts.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

// Runs the binary to its end with one argument list at a time and compares exit status, standard
// output and standard error, mostly as exact texts. The cases follow the order of start-up: a
// parser stop writes to standard error only, a clash of modes adds one blank line on standard
// output, and a later failure can come after the banner. Runs that could search for a
// configuration get a private HOME, so that the caller's own home folder plays no part.
RunOptions withEnv(const std::string& name, const std::string& value) {
  RunOptions options;
  options.setEnv[name] = value;
  return options;
}

// The text already ends its own line, so the "\n\n" that tests append stands for two blank lines.
const std::string kMonoBanner = "\nCorvex (version 1.1, build 6137)\n";
const std::string kColourBanner =
    "\n\33[38;5;13;1mCorvex \33[0m(version \33[38;5;27m1.1\33[0m, build \33[38;5;33m6137\33[0m)\n";

std::string listing(const std::string& program) { return expectedOptionListing(program); }

TEST(Version, BannerThenTwoBlankLines) {
  const auto mono = runCorvex({"--version", "--mono"});
  EXPECT_EQ(mono.status, 0);
  EXPECT_EQ(mono.out, kMonoBanner + "\n\n");
  EXPECT_EQ(mono.err, "");

  // One dash works like two, and colour stays on without --mono even though the output is
  // captured.
  const auto colour = runCorvex({"-version"});
  EXPECT_EQ(colour.status, 0);
  EXPECT_EQ(colour.out, kColourBanner + "\n\n");
  EXPECT_EQ(colour.err, "");
}

TEST(Help, UsageFramedByBannerAndBlankLines) {
  const auto result = runCorvex({"--help", "--mono"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The heading keeps its bold code under --mono, which takes away the colours only.
  const std::string head = kMonoBanner + "\n\33[1mUsage:\33[0m\n\n";
  const std::string tail = "     Disable to colorize the output.\n\n\n";
  EXPECT_TRUE(result.out.starts_with(head)) << result.out;
  EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
}

struct StopCase {
  std::vector<std::string> args;
  int status;
  std::string message;  // before the listing; empty for the listing alone
};

// Readable parameters in failure messages and test names.
void PrintTo(const StopCase& c, std::ostream* out) {
  // Comparing addresses finds the first argument, so blanks go only between arguments, as in "-x
  // --version".
  for (const auto& a : c.args) *out << (&a == &c.args.front() ? "" : " ") << a;
}

class ParserStops : public ::testing::TestWithParam<StopCase> {};

// Parser stops come before the main routine: no banner, nothing on stdout.
TEST_P(ParserStops, ListingOnStandardErrorOnly) {
  const auto result = runCorvex(GetParam().args);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.out, "");
  // An empty message must not leave an empty line, or the exact comparison for -h would fail.
  const std::string line = GetParam().message.empty() ? "" : GetParam().message + "\n";
  EXPECT_EQ(result.err, line + listing(corvexBinary()));
}

// Requests for help end with 0 and errors with 2. In the last case --version has been read before
// the missing argument is met, yet no version is printed: parsing finishes before a mode runs.
INSTANTIATE_TEST_SUITE_P(
    Stops, ParserStops,
    ::testing::Values(
        StopCase{{"-h"}, 0, ""}, StopCase{{"--mono", "-h=x"}, 0, ""},
        StopCase{{"-x", "--version"}, 2, "flag provided but not defined: -x"},
        StopCase{{"--mono=yes"}, 2, "invalid boolean value \"yes\" for -mono: parse error"},
        StopCase{{"--version", "--config"}, 2, "flag needs an argument: -config"}));

TEST(ModesConflict, AbortsBeforeAnyBanner) {
  // --mono comes last and the message is still plain, so the options are all read before the clash
  // is reported.
  const auto mono = runCorvex({"--foreground", "--daemon", "--mono"});
  EXPECT_EQ(mono.status, 1);
  EXPECT_EQ(mono.out, "\n");
  EXPECT_EQ(mono.err,
            "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are "
            "mutually exclusive.\n");

  const auto colour = runCorvex({"--help", "--version"});
  EXPECT_EQ(colour.status, 1);
  EXPECT_EQ(colour.out, "\n");
  EXPECT_EQ(colour.err,
            "\33[38;5;124;1mABORTED: \33[0;38;5;9mOption --foreground, --daemon, --showcfg, "
            "--help, and --version are mutually exclusive.\33[0m\n");
}

TEST(ModesConflict, ModifiersCombineWithAMode) {
  const auto result = runCorvex({"--version", "--mono", "--show-pid", "--passphrase"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kMonoBanner + "\n\n");
}

// A file name before --daemon ends the options, so this is the launch mode
// with the default configuration search, not the daemon child.
TEST(OptionsEnd, NonOptionStopsParsing) {
  TempDir home;
  const auto result = runCorvex({"--mono", "file.json", "--daemon"}, withEnv("HOME", home.path()));
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.out.starts_with(kMonoBanner)) << result.out;
  EXPECT_EQ(result.err, "ABORTED: Cannot find configuration file.\n");
}

TEST(DaemonChild, RequiresTheConfigOption) {
  TempDir home;
  // The file lies in HOME so that the abort shows --daemon does not fall back on it.
  home.write("corvex.json", R"({"tunnels": []})");
  const auto result = runCorvex({"--daemon", "--mono"}, withEnv("HOME", home.path()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "\n\n");  // no banner: the blank line, then the abort's
  EXPECT_EQ(result.err, "ABORTED: The --config option is required.\n");
}

}  // namespace
}  // namespace corvex::test
