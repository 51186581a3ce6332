// Tests of the comparison tool's pure pieces: command line, proxy configurations, tables,
// the PROXY line of --proxy-header.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compare/compare_options.hpp"
#include "compare/proxies.hpp"
#include "compare/proxy_line.hpp"
#include "compare/report.hpp"
#include "config/json_decode.hpp"
#include "load/sockets.hpp"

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
    EXPECT_FALSE(echo.Listen.AcceptProxy) << "the header is only on when asked for";
    EXPECT_FALSE(echo.Connect.ProxyProtocol);
  }
}

TEST(CorvexConfig, ProxyHeaderTakenAndSentOnEveryRouteInEveryMode) {
  for (const Mode& mode : kModes) {
    ProxySetup setup = setupFor(mode);
    setup.proxyHeader = true;
    config::Config decoded;
    const Status failed = config::decodeConfig(corvexConfig(setup), decoded);
    ASSERT_FALSE(failed) << mode.name << ": " << failed->text;
    ASSERT_EQ(decoded.Tunnels->size(), 3u) << mode.name;
    for (const config::Tunnel& tunnel : *decoded.Tunnels) {
      EXPECT_EQ(tunnel.Listen.AcceptProxy, true) << mode.name << " " << tunnel.Name();
      EXPECT_EQ(tunnel.Connect.ProxyProtocol, "v1") << mode.name << " " << tunnel.Name();
      EXPECT_FALSE(tunnel.Listen.ProxyFrom) << "the load side is the only client";
      // The header changes nothing else of the route.
      EXPECT_EQ(tunnel.Listen.Certs && !tunnel.Listen.Certs->empty(), mode.tlsListen);
      EXPECT_EQ(tunnel.Connect.ConnectTLS, mode.tlsConnect);
    }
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

TEST(HaproxyConfig, ProxyHeaderOnEveryBindAndServerLine) {
  const auto count = [](const std::string& text, const std::string& part) {
    int found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  };
  for (const Mode& mode : kModes) {
    ProxySetup setup = setupFor(mode);
    EXPECT_EQ(count(haproxyConfig(setup), "-proxy"), 0) << mode.name;
    setup.proxyHeader = true;
    const std::string cfg = haproxyConfig(setup);
    EXPECT_EQ(count(cfg, " accept-proxy"), 3) << cfg;
    EXPECT_EQ(count(cfg, " send-proxy"), 3) << cfg;
    EXPECT_EQ(count(cfg, "send-proxy-v2"), 0) << "corvex is given v1 too";
  }
  ProxySetup both = setupFor(kModes[3]);
  both.proxyHeader = true;
  const std::string cfg = haproxyConfig(both);
  EXPECT_TRUE(contains(cfg, "bind 127.0.0.1:41003 accept-proxy ssl crt /s/proxy.pem ")) << cfg;
  EXPECT_TRUE(contains(cfg, "server backend 127.0.0.1:42003 send-proxy ssl verify required "))
      << cfg;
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
  EXPECT_FALSE(defaults->proxyHeader);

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
  EXPECT_FALSE(parsed->proxyHeader);

  // A flag: the option after it is not taken as its value.
  const std::vector<std::string> flagged = {"--proxy-header", "--repeat", "2"};
  auto withHeader = parseCompareOptions(flagged, "/built/corvex");
  ASSERT_TRUE(withHeader) << withHeader.error().text;
  EXPECT_TRUE(withHeader->proxyHeader);
  EXPECT_EQ(withHeader->repeat, 2);

  const std::vector<std::vector<std::string>> refused = {
      {"--idle", "5001"},      {"--repeat", "0"},  {"--modes", "tls"},
      {"--modes", "tls-tls,"}, {"--baseline="},    {"--bulk-ms", "99"},
      {"--phase-ms", "30001"}, {"--streams", "1"}, {"--proxy-header=yes"}};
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

TEST(ProxyLine, V1TextFromAddressesAndPorts) {
  EXPECT_EQ(proxyLineV1("127.0.0.1", "127.0.0.2", 50123, 443),
            "PROXY TCP4 127.0.0.1 127.0.0.2 50123 443\r\n");
  // The longest IPv4 line stays well inside what a reader takes.
  EXPECT_LE(proxyLineV1("255.255.255.255", "255.255.255.255", 65535, 65535).size(), kMaxProxyLine);
}

TEST(ProxyLine, ReaderTakesTheLineAndNotAByteMore) {
  const std::string line = "PROXY TCP4 127.0.0.1 127.0.0.1 50000 41003\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as they arrive
    ProxyLineReader::State state;     // after the last piece
    std::size_t lastTake;             // of the last piece
  };
  const std::string longest = "PROXY " + std::string(kMaxProxyLine - 8, 'x') + "\r\n";
  const std::vector<Case> cases = {
      {"whole, a TLS hello after it",
       {line + "\x16\x03\x01"},
       ProxyLineReader::State::Done,
       line.size()},
      {"whole, nothing after it", {line}, ProxyLineReader::State::Done, line.size()},
      {"CR and LF apart",
       {line.substr(0, line.size() - 1), "\nmm"},
       ProxyLineReader::State::Done,
       1},
      {"a byte at a time so far", {"P", "R", "OX"}, ProxyLineReader::State::More, 2},
      {"a bare LF does not end it", {"PROXY TCP4\n"}, ProxyLineReader::State::More, 11},
      {"the longest there is", {longest}, ProxyLineReader::State::Done, kMaxProxyLine},
      {"one byte too long",
       {"PROXY " + std::string(kMaxProxyLine - 7, 'x') + "\r\n"},
       ProxyLineReader::State::Invalid,
       kMaxProxyLine},
      {"the client's bytes instead", {"mmmmmmmm"}, ProxyLineReader::State::Invalid, 1},
      {"a wrong letter in the word", {"PROXI TCP4"}, ProxyLineReader::State::Invalid, 5},
      {"a TLS hello instead", {"\x16\x03\x01"}, ProxyLineReader::State::Invalid, 1},
  };
  for (const Case& c : cases) {
    ProxyLineReader reader;
    ProxyLineReader::Step step;
    for (const std::string& piece : c.pieces) {
      step = reader.feed(piece);
      if (step.state != ProxyLineReader::State::More) break;
      ASSERT_EQ(step.take, piece.size()) << c.name << ": an unfinished line takes all it gets";
    }
    EXPECT_EQ(step.state, c.state) << c.name;
    EXPECT_EQ(step.take, c.lastTake) << c.name;
    if (c.state == ProxyLineReader::State::Done) {
      EXPECT_TRUE(reader.line().ends_with("\r\n")) << c.name;
      EXPECT_TRUE(reader.line().starts_with("PROXY ")) << c.name;
    }
  }
}

// A loopback pair: the client's line names it as the source and the listener
// as the destination, and the other end takes exactly that line off the socket.
TEST(ProxyLine, LineOfALoopbackConnectionCrossesItExactly) {
  auto listener = listenLoopback();
  ASSERT_TRUE(listener) << listener.error().text;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listener->port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
  const int server = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  const auto line = proxyLineFor(client);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, proxyLineV1("127.0.0.1", "127.0.0.1", ntohs(own.sin_port), listener->port));
  std::size_t sent = 0;
  ASSERT_EQ(sendProxyLine(client, *line, sent), Io::Done);
  ASSERT_EQ(::send(client, "after", 5, 0), 5);
  ProxyLineReader reader;
  EXPECT_EQ(takeProxyLine(server, reader), Io::Done);
  EXPECT_EQ(reader.line(), *line);
  char rest[8] = {};
  EXPECT_EQ(::recv(server, rest, sizeof rest, 0), 5);
  EXPECT_STREQ(rest, "after");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(proxyLineFor(pair[0])) << "only IPv4 clients make a TCP4 line";
  for (const int fd : {client, server, listener->fd, pair[0], pair[1]}) ::close(fd);
}

}  // namespace
}  // namespace corvex::bench
