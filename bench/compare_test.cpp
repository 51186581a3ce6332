// Tests of the comparison tool's pure pieces: command line, proxy configurations, tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compare/compare_options.hpp"
#include "compare/proxies.hpp"
#include "compare/report.hpp"
#include "config/json_decode.hpp"

namespace corvex::bench {
namespace {

ProxySetup setupFor(const Mode& mode) {
  ProxySetup setup;
  setup.mode = mode;
  setup.listenPorts = {41001, 41002, 41003};
  setup.backendPorts = {42001, 42002, 42003};
  setup.files = {"/s/ca.crt",    "/s/proxy.crt", "/s/proxy.key",
                 "/s/proxy.pem", "/s/b.crt",     "/s/b.key"};
  setup.maxConnections = 7000;
  return setup;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CorvexConfig, EveryModeDecodesToThreeRoutesSpeakingIt) {
  for (const Mode& mode : kModes) {
    config::Config decoded;
    const Status failed = config::decodeConfig(corvexConfig(setupFor(mode)), decoded);
    ASSERT_FALSE(failed) << mode.name << ": " << failed->text;
    ASSERT_EQ(decoded.Tunnels->size(), 3u) << mode.name;
    const config::Tunnel& echo = decoded.Tunnels->back();
    EXPECT_EQ(echo.Name(), "<127.0.0.1:41003 -> 127.0.0.1:42003>");
    EXPECT_EQ(echo.Listen.Certs && !echo.Listen.Certs->empty(), mode.tlsListen) << mode.name;
    if (mode.tlsListen) {
      EXPECT_EQ(echo.Listen.Certs->front().KeyFile, "/s/proxy.key");
    }
    EXPECT_EQ(echo.Connect.ConnectTLS, mode.tlsConnect) << mode.name;
    if (mode.tlsConnect) {
      EXPECT_EQ(echo.Connect.ServerName, "localhost");
      ASSERT_TRUE(echo.Connect.CACerts);
      EXPECT_EQ(echo.Connect.CACerts->front(), "/s/ca.crt");
    }
    EXPECT_FALSE(decoded.Log) << "the log is only on when asked for";
    EXPECT_FALSE(decoded.Metrics);
  }
}

TEST(CorvexConfig, ObservedRunKeepsALogAndMetrics) {
  ProxySetup setup = setupFor(kModes[0]);
  setup.logPath = "/s/odd \"dir\\/log";
  setup.metricsPort = 43000;
  config::Config decoded;
  const Status failed = config::decodeConfig(corvexConfig(setup), decoded);
  ASSERT_FALSE(failed) << failed->text;
  EXPECT_EQ(decoded.Log, "/s/odd \"dir\\/log");
  EXPECT_EQ(decoded.Metrics, "127.0.0.1:43000");
}

TEST(HaproxyConfig, OneThreadTcpAndTlsOnlyWhereTheModeSaysSo) {
  const std::string plain = haproxyConfig(setupFor(kModes[0]));
  for (const char* part : {"nbthread 1\n", "mode tcp\n", "maxconn 7000\n", "listen sink\n",
                           "bind 127.0.0.1:41001\n", "server backend 127.0.0.1:42003\n"}) {
    EXPECT_TRUE(contains(plain, part)) << part << " missing in:\n" << plain;
  }
  EXPECT_FALSE(contains(plain, "ssl "));

  const std::string both = haproxyConfig(setupFor(kModes[3]));
  EXPECT_TRUE(contains(both,
                       "bind 127.0.0.1:41002 ssl crt /s/proxy.pem ssl-min-ver TLSv1.3 "
                       "ciphersuites TLS_AES_128_GCM_SHA256\n"));
  // The backend's certificate is checked, as corvex checks it.
  EXPECT_TRUE(contains(both,
                       "server backend 127.0.0.1:42002 ssl verify required ca-file /s/ca.crt "
                       "verifyhost localhost"));
}

TEST(PinnedCommand, TasksetOnlyWithACpu) {
  EXPECT_EQ(pinnedCommand(1, {"haproxy", "-db"}),
            (std::vector<std::string>{"taskset", "-c", "1", "haproxy", "-db"}));
  EXPECT_EQ(pinnedCommand(std::nullopt, {"haproxy"}), std::vector<std::string>{"haproxy"});
}

TEST(CompareOptions, DefaultsModesAndBounds) {
  const std::vector<std::string> none;
  auto defaults = parseCompareOptions(none, "/built/corvex");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->corvex, "/built/corvex");
  EXPECT_FALSE(defaults->baseline);
  EXPECT_EQ(defaults->repeat, 3);
  EXPECT_EQ(defaults->idle, 2000);
  EXPECT_EQ(defaults->modes.size(), 4u);

  const std::vector<std::string> given = {
      "--baseline", "/old/corvex", "--modes=tls-tls,plain-plain",
      "--idle",     "5000",        "--bulk-ms=500"};
  auto parsed = parseCompareOptions(given, "/built/corvex");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->baseline, "/old/corvex");
  ASSERT_EQ(parsed->modes.size(), 2u);
  EXPECT_STREQ(parsed->modes[0].name, "TLS->TLS");
  EXPECT_EQ(parsed->idle, 5000);
  EXPECT_EQ(parsed->bulkMillis, 500);

  const std::vector<std::vector<std::string>> refused = {
      {"--idle", "5001"}, {"--repeat", "0"},   {"--modes", "tls"},      {"--modes", "tls-tls,"},
      {"--baseline="},    {"--bulk-ms", "99"}, {"--phase-ms", "30001"}, {"--streams", "1"}};
  for (const auto& args : refused) {
    EXPECT_FALSE(parseCompareOptions(args, "/built/corvex")) << args.front();
  }
}

TEST(Report, MediansOfOddAndEvenCounts) {
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(formatValue(1234.4), "1234");
  EXPECT_EQ(formatValue(12.34), "12.3");
  EXPECT_EQ(formatValue(0.456), "0.46");
}

TEST(Report, TableOfMediansRatiosAndRuns) {
  Results results;
  for (const double value : {100.0, 300.0, 200.0}) results.add("TLS->TLS", "MB/s", "corvex", value);
  for (const double value : {100.0, 100.0, 50.0}) results.add("TLS->TLS", "MB/s", "haproxy", value);
  results.add("TLS->TLS", "CPU", "corvex", 1.0);
  results.add("TLS->TLS", "CPU", "haproxy", 0.0);  // a proxy that moved nothing
  results.add("plain->plain", "MB/s", "corvex", 999);

  const std::string table = formatTable(results, "TLS->TLS", {"MB/s", "CPU", "idle"},
                                        {"corvex", "haproxy"}, {{"corvex", "haproxy"}}, true);
  const std::string expected =
      "== TLS->TLS ==\n"
      "figure                      corvex      haproxy     corvex/haproxy  per run\n"
      "MB/s                        200         100         2.00x           "
      "corvex 100/300/200  haproxy 100/100/50.0\n"
      "CPU                         1.00        0.00        -               corvex 1.00  haproxy "
      "0.00\n"
      "idle                        -           -           -\n";
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace corvex::bench
