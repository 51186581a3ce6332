// Tests of the load tool's pure pieces (command line, /proc parsing, pattern, configuration).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/json_decode.hpp"
#include "load/load_options.hpp"
#include "load/pattern.hpp"
#include "load/proc_stats.hpp"
#include "load/traffic.hpp"
#include "load/tunnel_process.hpp"

namespace corvex::bench {
namespace {

// Checks the parts of the load tool that need no running tunnel, by feeding them fixed text and
// values. Option tests go through this helper, which supplies a fixed path for the corvex binary,
// so a default can be told from a given value. The remaining tests call the /proc parsers, the
// byte pattern, the percentile and the configuration text directly, with inputs chosen at the
// edges: similar names, missing fields, shifted bytes and empty lists.
Result<LoadOptions> parse(std::vector<std::string> args) {
  return parseLoadOptions(args, "/built/corvex");
}

TEST(LoadOptions, DefaultsAndBothValueForms) {
  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->corvex, "/built/corvex");
  EXPECT_EQ(defaults->clients, 50);
  EXPECT_EQ(defaults->seconds, 5);
  EXPECT_EQ(defaults->idle, 1000);

  // Mixes "--name value" with "--name=value", and takes 0 for idle, which is allowed there though
  // not for clients.
  auto given = parse({"--clients", "7", "--seconds=2", "--idle=0", "--corvex", "/x/corvex"});
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->clients, 7);
  EXPECT_EQ(given->seconds, 2);
  EXPECT_EQ(given->idle, 0);
  EXPECT_EQ(given->corvex, "/x/corvex");
}

TEST(LoadOptions, RefusesWhatWouldUnboundARun) {
  // Holds values just past a limit (501 clients, 31 seconds, 5001 idle), a number with a trailing
  // unit, a missing or empty value, an unknown option and a stray word.
  const std::vector<std::vector<std::string>> refused = {
      {"--clients", "501"}, {"--clients", "0"},  {"--seconds", "31"}, {"--idle", "5001"},
      {"--idle", "-1"},     {"--seconds", "5s"}, {"--clients"},       {"--max-short", "0"},
      {"--threads", "4"},   {"stray"},           {"--corvex="},
  };
  for (const auto& args : refused) {
    // The message adds the second word only when there is one, as the case of a lone "--clients"
    // has no args[1].
    EXPECT_FALSE(parse(args)) << args.front() << (args.size() > 1 ? " " + args[1] : "");
  }
  auto capped = parse({"--seconds", "5s"});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "--seconds takes a whole number from 1 to 30, not \"5s\"");
}

TEST(ProcStats, StatusFieldsByExactName) {
  // The VmHWMx line comes before VmHWM on purpose: a search by prefix would stop there and return
  // 1 instead of 20480.
  const std::string status =
      "Name:\tcorvex\nVmHWMx:\t1 kB\nVmHWM:\t   20480 kB\nVmRSS:\t  8192 kB\nThreads:\t3\n"
      "VmSwap:\tn/a\n";
  EXPECT_EQ(statusField(status, "VmHWM"), 20480);
  EXPECT_EQ(statusField(status, "VmRSS"), 8192);
  EXPECT_EQ(statusField(status, "Threads"), 3);
  EXPECT_EQ(statusField(status, "VmSwap"), std::nullopt);
  EXPECT_EQ(statusField(status, "VmPeak"), std::nullopt);
  EXPECT_EQ(statusField("VmRSS:\t5 kB", "VmRSS"), 5);  // last line without a line feed
}

TEST(ProcStats, CpuTicksAfterAnAwkwardCommandName) {
  // utime 120 and stime 30 are the 14th and 15th fields.
  const std::string stat = "42 (a) b (c) S 1 42 42 0 -1 4194560 100 0 0 0 120 30 0 0 20 0 3";
  EXPECT_EQ(statCpuTicks(stat), 150);
  // A well-formed start that breaks off before the CPU fields gives nothing rather than a partial
  // sum.
  EXPECT_EQ(statCpuTicks("42 (corvex) S 1 42"), std::nullopt);
  EXPECT_EQ(statCpuTicks("no name here"), std::nullopt);
}

TEST(Pattern, DetectsShiftedAndAlteredBytes) {
  const Pattern pattern;
  const auto chunk = pattern.at(1000, 300);
  const std::string copy(chunk.begin(), chunk.end());
  EXPECT_TRUE(pattern.matches(1000, copy));
  EXPECT_FALSE(pattern.matches(1001, copy));  // a byte lost before it
  std::string altered = copy;
  // Flips a single bit in the middle, the smallest change the comparison has to notice.
  altered[150] ^= 1;
  EXPECT_FALSE(pattern.matches(1000, altered));
  // One call returns at most kChunk bytes, however many are asked for.
  EXPECT_EQ(pattern.at(0, 10 * kChunk).size(), kChunk);
}

TEST(Percentile, NearestRankOverSortedValues) {
  std::vector<std::int64_t> values = {50, 10, 40, 20, 30};
  // Unsorted on purpose, as percentile() sorts its argument. For 0.5 the rank is 0.5 * 4 = 2, and
  // index 2 of the sorted values is 30.
  EXPECT_EQ(percentile(values, 0.5), 30);
  EXPECT_EQ(percentile(values, 0.0), 10);
  EXPECT_EQ(percentile(values, 1.0), 50);
  std::vector<std::int64_t> none;
  EXPECT_EQ(percentile(none, 0.99), 0);
}

TEST(TunnelConfig, DecodesToOnePlainLoopbackTunnel) {
  config::Config decoded;
  const Status failed = config::decodeConfig(plainTunnelConfig(40001, 40002), decoded);
  // A Status holds a value only on failure, so false means that decoding worked.
  ASSERT_FALSE(failed) << failed->text;
  ASSERT_TRUE(decoded.Tunnels);
  ASSERT_EQ(decoded.Tunnels->size(), 1u);
  const config::Tunnel& tunnel = decoded.Tunnels->front();
  EXPECT_EQ(tunnel.Name(), "<127.0.0.1:40001 -> 127.0.0.1:40002>");
  EXPECT_FALSE(tunnel.Connect.ConnectTLS);
  // Accepts both an absent certificate list and an empty one as plain.
  EXPECT_FALSE(tunnel.Listen.Certs && !tunnel.Listen.Certs->empty());
  EXPECT_EQ(tunnel.Connect.Timeout, 5);
}

}  // namespace
}  // namespace corvex::bench
