// Tests of the comparison tool's pure pieces: command line, proxy configurations (routed
// ones included), tables, the PROXY line of --proxy-header.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compare/compare_options.hpp"
#include "compare/endpoint.hpp"
#include "compare/proxies.hpp"
#include "compare/proxy_line.hpp"
#include "compare/report.hpp"
#include "compare/thread_cpu.hpp"
#include "config/json_decode.hpp"
#include "load/sockets.hpp"
#include "load/tunnel_process.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/settings_check.hpp"

namespace corvex::bench {
namespace {

// The ports pair up by position, so a role can be read off the generated text: 41001 goes with
// 42001 (sink) and 41003 with 42003 (echo). Tests below spell these numbers and paths out in their
// expected strings, so a change here must be made there too. The header, routing, log and metrics
// stay at their defaults for a test to switch on.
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

// A plain substring search, which may run across lines. A "\n" at either end of `part` is what
// ties a match to the start or end of a line.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The generated text goes through corvex's own decoder and the decoded fields are checked, so its
// layout is free to change.
TEST(CorvexConfig, EveryModeDecodesToThreeRoutesSpeakingIt) {
  for (const Mode& mode : kModes) {
    config::Config decoded;
    const Status failed = config::decodeConfig(corvexConfig(setupFor(mode)), decoded);
    // A Status that holds something is a failure. The test has to stop here, because the lines
    // below dereference what was decoded.
    ASSERT_FALSE(failed) << mode.name << ": " << failed->text;
    ASSERT_EQ(decoded.Tunnels->size(), 3u) << mode.name;
    // The last tunnel stands for the three in the detailed checks; its name shows that listen port
    // 41003 was paired with backend port 42003.
    const config::Tunnel& echo = decoded.Tunnels->back();
    EXPECT_EQ(echo.Name(), "<127.0.0.1:41003 -> 127.0.0.1:42003>");
    // Missing Certs and an empty list both count as a plain listener.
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
    EXPECT_FALSE(echo.Listen.Routes) << "routes are only there when asked for";
    // Passthrough is an optional, so this asks for the field to be absent: one written out as
    // false would fail here.
    EXPECT_FALSE(echo.Listen.Passthrough);
  }
}

// The mode is held whole and not as an index, so that a case can use kPassthroughMode as well as
// an entry of kModes.
struct RoutedCase {
  const char* name;
  Routing routing;
  Mode mode;
  bool proxyHeader;
};

// The corvex and HAProxy routing tests share these cases, built once on the first call. The
// terminated ones use entries 1 and 3 of kModes, where the proxy accepts TLS: routing goes by the
// server name in the client's hello, which a plain listener never gets.
const std::vector<RoutedCase>& routedCases() {
  static const std::vector<RoutedCase> cases = {
      {"terminated TLS->plain", Routing::Terminated, kModes[1], false},
      {"terminated TLS->TLS", Routing::Terminated, kModes[3], false},
      {"terminated TLS->TLS with header", Routing::Terminated, kModes[3], true},
      {"passthrough", Routing::Passthrough, kPassthroughMode, false},
      {"passthrough with header", Routing::Passthrough, kPassthroughMode, true},
  };
  return cases;
}

// 44444 is the port of the route that the clients' name must pass by. It differs from the listen
// and backend ports of setupFor, so finding it in a configuration identifies that route.
ProxySetup routedSetup(const RoutedCase& c) {
  ProxySetup setup = setupFor(c.mode);
  setup.proxyHeader = c.proxyHeader;
  setup.routing = c.routing;
  setup.unusedPort = 44444;
  return setup;
}

// corvex takes the routed configuration as it starts, and its pick for the
// clients' name passes the first route to reach the backend the tunnel
// reaches without routes.
TEST(CorvexConfig, RoutedTunnelsPickTheSecondRouteToTheUsualBackend) {
  for (const RoutedCase& c : routedCases()) {
    const ProxySetup setup = routedSetup(c);
    config::Config decoded;
    const Status failed = config::decodeConfig(corvexConfig(setup), decoded);
    ASSERT_FALSE(failed) << c.name << ": " << failed->text;
    // Decoding alone does not show that the settings are accepted together, so they also go
    // through the tunnel's own check. A refusal may come without an error, hence the guard in the
    // message.
    const MaybeFailure refused = tunnel::checkTunnelSettings(decoded);
    EXPECT_FALSE(refused) << c.name << ": "
                          << (refused && refused->error ? refused->error->text : "");

    const bool passthrough = c.routing == Routing::Passthrough;
    // The expected values come from a second configuration, built from the same setup with routing
    // off. The header setting is kept, so AcceptProxy and Connect can be compared directly.
    ProxySetup unrouted = setup;
    unrouted.routing = Routing::None;
    // What the proxy itself speaks: a passed-through run is plain to it.
    unrouted.mode = passthrough ? kModes[0] : c.mode;
    config::Config usual;
    ASSERT_FALSE(config::decodeConfig(corvexConfig(unrouted), usual)) << c.name;

    ASSERT_EQ(decoded.Tunnels->size(), 3u) << c.name;
    // Both configurations list the roles in the same order, so one index finds a routed tunnel and
    // its unrouted counterpart.
    for (std::size_t role = 0; role < 3; ++role) {
      const config::Tunnel& tunnel = (*decoded.Tunnels)[role];
      const config::Tunnel& plain = (*usual.Tunnels)[role];
      // An absent Passthrough counts as false here. Together with the next check, this makes a
      // listener either pass TLS through or hold certificates, never both.
      EXPECT_EQ(tunnel.Listen.Passthrough.value_or(false), passthrough) << c.name;
      EXPECT_EQ(tunnel.Listen.Certs && !tunnel.Listen.Certs->empty(), !passthrough) << c.name;
      EXPECT_EQ(tunnel.Listen.AcceptProxy, plain.Listen.AcceptProxy) << c.name;
      // The tunnel's own Connect must stay the usual one even though routes are present.
      EXPECT_EQ(tunnel.Connect, plain.Connect) << c.name;
      ASSERT_TRUE(tunnel.Listen.Routes) << c.name;
      ASSERT_EQ(tunnel.Listen.Routes->size(), 2u) << c.name;
      const config::Route& missed = tunnel.Listen.Routes->front();
      EXPECT_EQ(missed.Connect.Port, 44444) << c.name;
      // Putting the usual port back into a copy lets one comparison cover the remaining fields.
      // For the echo role 44444 becomes 42003, and any other difference, in TLS or the header say,
      // still shows.
      config::TCPConnect movedBack = missed.Connect;
      movedBack.Port = plain.Connect.Port;
      EXPECT_EQ(movedBack, plain.Connect) << c.name << ": routes differ only in their port";
      EXPECT_EQ(tunnel.Listen.Routes->back().Connect, plain.Connect) << c.name;

      // pickRoute returns a pointer into `routes`, so comparing addresses tells which entry was
      // picked, not merely that an equal one was. The size is asserted first because &routes[1]
      // needs two entries.
      tunnel::Routes routes;
      tunnel::makeRoutes(tunnel.Listen, routes);
      ASSERT_EQ(routes.size(), 2u);
      EXPECT_EQ(tunnel::pickRoute(routes, "localhost"), &routes[1]) << c.name;
      // Shows that the first route can be matched at all. Without this, a broken first route would
      // go unnoticed, since "localhost" is meant to pass it by.
      EXPECT_EQ(tunnel::pickRoute(routes, "other.invalid"), &routes[0]) << c.name;
    }
  }
}

// Unlike the first test, this one checks the three tunnels one by one, as a header missing on a
// single role would leave its two ends disagreeing about the first bytes of a connection.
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
      // The version has to be the text form, as the backends read the line with ProxyLineReader,
      // which refuses anything that does not begin with "PROXY ".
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
  // The path holds a double quote and a backslash, both of which JSON needs escaped. Written raw,
  // the quote would end the string early; coming back unchanged shows that the escaping and the
  // decoder agree.
  setup.logPath = "/s/odd \"dir\\/log";
  setup.metricsPort = 43000;
  config::Config decoded;
  const Status failed = config::decodeConfig(corvexConfig(setup), decoded);
  ASSERT_FALSE(failed) << failed->text;
  EXPECT_EQ(decoded.Log, "/s/odd \"dir\\/log");
  // Only a port is given in the setup; the loopback address is added when the configuration is
  // written.
  EXPECT_EQ(decoded.Metrics, "127.0.0.1:43000");
}

TEST(HaproxyConfig, OneThreadTcpAndTlsOnlyWhereTheModeSaysSo) {
  const std::string plain = haproxyConfig(setupFor(kModes[0]));
  // The closing "\n" makes these match to the end of the line: "nbthread 1\n" is not satisfied by
  // "nbthread 16", nor "maxconn 7000\n" by "maxconn 70000".
  for (const char* part : {"nbthread 1\n", "mode tcp\n", "maxconn 7000\n", "listen sink\n",
                           "bind 127.0.0.1:41001\n", "server backend 127.0.0.1:42003\n"}) {
    EXPECT_TRUE(contains(plain, part)) << part << " missing in:\n" << plain;
  }
  // With its trailing space this finds the keyword on bind and server lines alike, so a single
  // check rules out TLS on both sides.
  EXPECT_FALSE(contains(plain, "ssl "));

  // Entry 3 is TLS on both sides. The bind text runs to the end of its line, so nothing may follow
  // the cipher suite, while the server text is left open at its end.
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
  // The search resumes one character after a match. " send-proxy" is also found inside "
  // send-proxy-v2", so the count of 3 below does not settle the version; the separate count of 0
  // does.
  const auto count = [](const std::string& text, const std::string& part) {
    int found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++found;
    }
    return found;
  };
  for (const Mode& mode : kModes) {
    ProxySetup setup = setupFor(mode);
    // "-proxy" is common to accept-proxy and send-proxy, so one count of 0 covers both directions
    // when the header is off.
    EXPECT_EQ(count(haproxyConfig(setup), "-proxy"), 0) << mode.name;
    setup.proxyHeader = true;
    const std::string cfg = haproxyConfig(setup);
    // One bind line and one server line for each of the three roles.
    EXPECT_EQ(count(cfg, " accept-proxy"), 3) << cfg;
    EXPECT_EQ(count(cfg, " send-proxy"), 3) << cfg;
    EXPECT_EQ(count(cfg, "send-proxy-v2"), 0) << "corvex is given v1 too";
  }
  // Header and TLS together: these strings pin where the header keyword stands among the ssl
  // options, which the counts above cannot show.
  ProxySetup both = setupFor(kModes[3]);
  both.proxyHeader = true;
  const std::string cfg = haproxyConfig(both);
  EXPECT_TRUE(contains(cfg, "bind 127.0.0.1:41003 accept-proxy ssl crt /s/proxy.pem ")) << cfg;
  EXPECT_TRUE(contains(cfg, "server backend 127.0.0.1:42003 send-proxy ssl verify required "))
      << cfg;
}

TEST(HaproxyConfig, RoutedListenersPickBackendsByServerNameInCorvexsOrder) {
  for (const RoutedCase& c : routedCases()) {
    const std::string cfg = haproxyConfig(routedSetup(c));
    const bool passthrough = c.routing == Routing::Passthrough;
    // A passed-through connection is never decrypted here, so the name has to be read from the
    // buffered hello with req.ssl_sni. Where HAProxy ends the TLS itself, ssl_fc_sni gives the
    // name from its own handshake.
    const std::string fetch = passthrough ? "req.ssl_sni" : "ssl_fc_sni";
    const std::string header = c.proxyHeader ? " send-proxy" : "";
    // In passthrough the client's TLS already runs through to the backend, and dialling with ssl
    // would wrap it a second time. So the suffix is there for terminated TLS->TLS only, and empty
    // for TLS->plain and passthrough.
    const std::string dial =
        c.mode.tlsConnect && !passthrough ? " ssl verify required ca-file /s/ca.crt" : "";
    // The rules, then the listener's own server as the default.
    const std::string rules = "    use_backend echo_missed if { " + fetch +
                              " -i other.invalid }\n    use_backend echo_routed if { " + fetch +
                              " -i localhost }\n    server backend 127.0.0.1:42003" + header + dial;
    // HAProxy takes the first use_backend rule that matches, so the order is part of the check:
    // the missed name is tried before "localhost" is. Matching the lines as one string also shows
    // that nothing stands between them.
    EXPECT_TRUE(contains(cfg, rules)) << c.name << ":\n" << cfg;
    // The leading "\n" ties the match to the start of a section. The missed backend gets the
    // unused port 44444 and the routed one the sink's usual 42001, both with the same header and
    // TLS suffix.
    for (const std::string& backend :
         {"\nbackend sink_missed\n    server backend 127.0.0.1:44444" + header + dial,
          "\nbackend sink_routed\n    server backend 127.0.0.1:42001" + header + dial}) {
      EXPECT_TRUE(contains(cfg, backend)) << c.name << ": " << backend << " missing in:\n" << cfg;
    }
    // The hello is waited for only where TLS passes through, and only there
    // does HAProxy leave TLS alone.
    const std::string wait =
        "bind 127.0.0.1:41001" + std::string(c.proxyHeader ? " accept-proxy" : "") +
        "\n    tcp-request inspect-delay 5s\n"
        "    tcp-request content accept if { req.ssl_hello_type 1 }\n    use_backend sink_missed";
    // Compared with `passthrough`, not just expected true, so the terminated cases also fail if
    // the wait turns up in them.
    EXPECT_EQ(contains(cfg, wait), passthrough) << c.name << ":\n" << cfg;
    // The spaces on both sides matter: the passthrough text contains "req.ssl_sni" and
    // "req.ssl_hello_type", which a bare "ssl" would match.
    EXPECT_EQ(contains(cfg, " ssl "), !passthrough) << c.name;
  }
  for (const Mode& mode : kModes) {
    const std::string cfg = haproxyConfig(setupFor(mode));
    // Without routing there must be no rule and no separate section. The newline before "backend "
    // is needed because the ordinary "server backend" lines contain that word too.
    EXPECT_FALSE(contains(cfg, "use_backend") || contains(cfg, "\nbackend ")) << mode.name;
  }
}

// The CPU list becomes a single comma-separated argument of taskset's -c, with the command's own
// arguments kept in order after it. An empty list gives the command back unchanged, with no
// taskset in front.
TEST(PinnedCommand, TasksetOnlyWithCpus) {
  EXPECT_EQ(pinnedCommand({1}, {"haproxy", "-db"}),
            (std::vector<std::string>{"taskset", "-c", "1", "haproxy", "-db"}));
  EXPECT_EQ(pinnedCommand({2, 3}, {"corvex"}),
            (std::vector<std::string>{"taskset", "-c", "2,3", "corvex"}));
  EXPECT_EQ(pinnedCommand({}, {"haproxy"}), std::vector<std::string>{"haproxy"});
}

// The other tests leave `threads` at its default, which gives "nbthread 1"; this one shows that
// the number follows the setup.
TEST(HaproxyConfig, AsManyThreadsAsTheProxyHasCpus) {
  ProxySetup setup = setupFor(kModes[0]);
  setup.threads = 2;
  EXPECT_TRUE(contains(haproxyConfig(setup), "    nbthread 2\n"));
}

TEST(ThreadCpu, SchedstatTimeIsItsFirstField) {
  EXPECT_EQ(parseSchedstat("123456789 4567 89\n"), 123456789U);
  // Empty text is also what readThreadTimes hands over for a file it could not read, so it must
  // give nothing, not 0.
  EXPECT_EQ(parseSchedstat(""), std::nullopt);
  EXPECT_EQ(parseSchedstat("x 1 2"), std::nullopt);
}

// The expected figures are worked out by hand from the differences between the readings. In "three
// to one" the threads ran 300 and 100, so the share is 300/400 = 0.75 and the spread 100/300. In
// "two busiest of three" the idle thread's 2 is dropped, leaving 600/1000 and 400/600.
TEST(ThreadCpu, BalanceOfTheTwoBusiestThreads) {
  struct Case {
    const char* what;
    ThreadTimes before;
    ThreadTimes after;
    double busiestShare;
    double spread;
  };
  const Case cases[] = {
      {"even", {{1, 100}, {2, 100}}, {{1, 400}, {2, 400}}, 0.5, 1.0},
      {"three to one", {{1, 0}, {2, 0}}, {{1, 300}, {2, 100}}, 0.75, 1.0 / 3},
      {"one did all", {{1, 0}, {2, 50}}, {{1, 200}, {2, 50}}, 1.0, 0.0},
      // An idle main thread beside two workers, and a worker that started
      // in between and counts from 0.
      {"two busiest of three", {{1, 10}, {2, 0}}, {{1, 12}, {2, 600}, {3, 400}}, 0.6, 400.0 / 600},
      {"nothing ran", {{1, 5}}, {{1, 5}}, 0.0, 0.0},
      {"a single thread", {}, {{1, 80}}, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const ThreadBalance balance = balanceOfTwo(c.before, c.after);
    // Compared within a few rounding steps, since values such as 1.0 / 3 have no exact double.
    EXPECT_DOUBLE_EQ(balance.busiestShare, c.busiestShare) << c.what;
    EXPECT_DOUBLE_EQ(balance.spread, c.spread) << c.what;
  }
}

TEST(CompareOptions, DefaultsModesAndBounds) {
  const std::vector<std::string> none;
  // The second argument is the path used for corvex when the options do not name one.
  auto defaults = parseCompareOptions(none, "/built/corvex");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->corvex, "/built/corvex");
  EXPECT_FALSE(defaults->baseline);
  EXPECT_EQ(defaults->repeat, 3);
  EXPECT_EQ(defaults->idle, 2000);
  EXPECT_EQ(defaults->modes.size(), 4u);
  EXPECT_FALSE(defaults->proxyHeader);
  EXPECT_EQ(defaults->cpus, 1);

  // Mixes "--name=value" with "--name value", as both forms are accepted. The modes are given
  // against their usual order to show that the order asked for is kept.
  const std::vector<std::string> given = {"--baseline",
                                          "/old/corvex",
                                          "--modes=tls-tls,plain-plain",
                                          "--idle",
                                          "5000",
                                          "--bulk-ms=500",
                                          "--cpus",
                                          "2"};
  auto parsed = parseCompareOptions(given, "/built/corvex");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->baseline, "/old/corvex");
  ASSERT_EQ(parsed->modes.size(), 2u);
  EXPECT_STREQ(parsed->modes[0].name, "TLS->TLS");
  EXPECT_EQ(parsed->idle, 5000);
  EXPECT_EQ(parsed->bulkMillis, 500);
  EXPECT_EQ(parsed->cpus, 2);
  EXPECT_FALSE(parsed->proxyHeader);

  // A flag: the option after it is not taken as its value.
  const std::vector<std::string> flagged = {"--proxy-header", "--repeat", "2"};
  auto withHeader = parseCompareOptions(flagged, "/built/corvex");
  ASSERT_TRUE(withHeader) << withHeader.error().text;
  EXPECT_TRUE(withHeader->proxyHeader);
  EXPECT_EQ(withHeader->repeat, 2);

  // Several of these sit just past a limit: 5001 idle connections where 5000 was accepted above,
  // and 0 and 3 CPUs around the accepted 1 and 2. The rest are malformed: a trailing comma that
  // leaves an empty mode, an empty path, a flag given a value, and "--streams".
  const std::vector<std::vector<std::string>> refused = {
      {"--idle", "5001"},     {"--repeat", "0"},   {"--modes", "tls"},      {"--modes", "tls-tls,"},
      {"--baseline="},        {"--bulk-ms", "99"}, {"--phase-ms", "30001"}, {"--streams", "1"},
      {"--proxy-header=yes"}, {"--cpus", "3"},     {"--cpus", "0"}};
  for (const auto& args : refused) {
    EXPECT_FALSE(parseCompareOptions(args, "/built/corvex")) << args.front();
  }
}

TEST(CompareOptions, RoutingDecidesTheModes) {
  struct Case {
    std::vector<std::string> args;
    Routing routing;
    std::vector<std::string> modes;  // keys; none when refused
  };
  // Terminated routing narrows the default modes to the two that accept TLS, and refuses a list
  // that names another. Routing and modes are given in either order, so they can only be checked
  // against each other once the whole command line is read. "tls-passthrough" comes from
  // passthrough routing and is refused as a mode of its own.
  const std::vector<Case> cases = {
      {{}, Routing::None, {"plain-plain", "tls-plain", "plain-tls", "tls-tls"}},
      {{"--routing", "terminated"}, Routing::Terminated, {"tls-plain", "tls-tls"}},
      {{"--routing=terminated", "--modes", "tls-tls"}, Routing::Terminated, {"tls-tls"}},
      {{"--modes", "tls-tls,tls-plain", "--routing", "terminated"},
       Routing::Terminated,
       {"tls-tls", "tls-plain"}},
      {{"--routing", "passthrough", "--proxy-header"}, Routing::Passthrough, {"tls-passthrough"}},
      {{"--routing", "terminated", "--modes", "tls-plain,plain-tls"}, Routing::None, {}},
      {{"--modes", "plain-plain", "--routing", "terminated"}, Routing::None, {}},
      {{"--routing", "passthrough", "--modes", "tls-tls"}, Routing::None, {}},
      {{"--modes", "tls-passthrough"}, Routing::None, {}},
      {{"--routing", "sni"}, Routing::None, {}},
      {{"--routing="}, Routing::None, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    auto parsed = parseCompareOptions(c.args, "/built/corvex");
    // An empty list of keys marks a refusal. The case's routing is then only a placeholder and is
    // not compared.
    if (c.modes.empty()) {
      EXPECT_FALSE(parsed) << name;
      continue;
    }
    ASSERT_TRUE(parsed) << name << ": " << parsed.error().text;
    EXPECT_EQ(parsed->routing, c.routing) << name;
    std::vector<std::string> keys;
    for (const Mode& mode : parsed->modes) keys.push_back(mode.key);
    // Compares the order as well as the keys, so "tls-tls,tls-plain" must not come back sorted.
    EXPECT_EQ(keys, c.modes) << name;
  }
}

// The inputs are unsorted on purpose: {4, 1, 3, 2} has 2 and 3 in the middle once sorted, giving
// 2.5, whereas the middle pair as written would give 2. The decimals shrink as a value grows: two
// for 0.456, one for 12.34, none for 1234.4.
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
  // The medians are 200 here and 100 for haproxy, hence the 2.00x below. The runs are added out of
  // order so that the per-run column, 100/300/200, shows them as they came and not sorted.
  for (const double value : {100.0, 300.0, 200.0}) results.add("TLS->TLS", "MB/s", "corvex", value);
  for (const double value : {100.0, 100.0, 50.0}) results.add("TLS->TLS", "MB/s", "haproxy", value);
  results.add("TLS->TLS", "CPU", "corvex", 1.0);
  results.add("TLS->TLS", "CPU", "haproxy", 0.0);  // a proxy that moved nothing
  // Belongs to another mode, so 999 must not appear in the table for "TLS->TLS".
  results.add("plain->plain", "MB/s", "corvex", 999);

  const std::string table = formatTable(results, "TLS->TLS", {"MB/s", "CPU", "idle"},
                                        {"corvex", "haproxy"}, {{"corvex", "haproxy"}}, true);
  // The whole text is compared, column padding included. The CPU ratio is "-" because its
  // denominator is 0, and "idle" was never added, so its cells are "-" and its per-run part is
  // empty. The ratio of a pair appears once in the heading and once per row.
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

// The longest addresses and ports give 11 + 15 + 1 + 15 + 1 + 5 + 1 + 5 + 2 = 56 bytes, against
// the 107 a reader accepts.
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
  // 6 bytes of prefix, 99 of filler and 2 for the line end make exactly 107. The "one byte too
  // long" case has 100 of filler, so its byte 107 is the "\r": the limit is reached before the
  // "\n", and feed answers Invalid with all 107 taken.
  const std::string longest = "PROXY " + std::string(kMaxProxyLine - 8, 'x') + "\r\n";
  // lastTake counts within the last piece only. In "CR and LF apart" the reader remembers the "\r"
  // from the first piece, so it takes just the "\n" of the second and leaves "mm". A refused byte
  // is counted too: "PROXI" fails at its fifth letter and gives 5.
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
    // A reader keeps the line it has gathered and has no reset, so each case needs a new one.
    ProxyLineReader reader;
    ProxyLineReader::Step step;
    for (const std::string& piece : c.pieces) {
      step = reader.feed(piece);
      // Done and Invalid are final, so later pieces are not fed and `step` stays the deciding one.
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
  // Neither end is non-blocking, so the calls below wait for bytes instead of returning WantRead
  // or WantWrite, and no retry loop is needed.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(listener->port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listener's queue, so connect returns before
  // accept4 is called and one thread can play both ends.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  // The client's port was chosen by the kernel during connect, so it has to be asked for before
  // the expected line can be written.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
  const int server = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);

  const auto line = proxyLineFor(client);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, proxyLineV1("127.0.0.1", "127.0.0.1", ntohs(own.sin_port), listener->port));
  // sendProxyLine starts from `sent` and moves it on, so a new line has to begin at 0.
  std::size_t sent = 0;
  ASSERT_EQ(sendProxyLine(client, *line, sent), Io::Done);
  // Sent before the reader starts, so its peek can see these bytes behind the line. They must
  // still be on the socket after takeProxyLine is done.
  ASSERT_EQ(::send(client, "after", 5, 0), 5);
  ProxyLineReader reader;
  EXPECT_EQ(takeProxyLine(server, reader), Io::Done);
  EXPECT_EQ(reader.line(), *line);
  // Zero-filled and longer than the 5 bytes expected, so the text stays terminated for the
  // comparison.
  char rest[8] = {};
  EXPECT_EQ(::recv(server, rest, sizeof rest, 0), 5);
  EXPECT_STREQ(rest, "after");

  int pair[2];
  // Both ends of this pair are connected, so the address lookups succeed and it is the address
  // family that makes proxyLineFor return nothing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(proxyLineFor(pair[0])) << "only IPv4 clients make a TCP4 line";
  for (const int fd : {client, server, listener->fd, pair[0], pair[1]}) ::close(fd);
}

// The load side's contexts, made from a run's files and returned by value,
// keep their roles: a load client completes a handshake with a backend, as
// a passed-through client does, checking the backend's certificate for
// "localhost".
TEST(TlsContexts, LoadClientHandshakesWithABackendOfTheRunsFiles) {
  auto scratch = ScratchDir::create();
  ASSERT_TRUE(scratch) << scratch.error().text;
  auto files = makeTlsFiles(*scratch);
  ASSERT_TRUE(files) << files.error().text;
  auto client = TlsContext::client(files->caCert);
  auto backend = TlsContext::server(files->backendCert, files->backendKey);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(backend) << backend.error().text;
  EXPECT_FALSE(client->isServer());
  EXPECT_TRUE(backend->isServer());

  int pair[2];
  // Non-blocking, because one thread drives both ends: a handshake call that waited for its peer
  // would never return.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // The endpoints are given the contexts by address. The contexts are declared earlier and so
  // destroyed later, which keeps the pointers valid.
  Endpoint clientEnd(pair[0], &*client);
  Endpoint backendEnd(pair[1], &*backend);
  // Neither starting value is Done, so the final checks cannot pass without a handshake call
  // having returned it.
  Io clientStatus = Io::WantWrite;
  Io backendStatus = Io::WantRead;
  // Each side moves as far as it can per turn: a few turns suffice.
  for (int turn = 0; turn < 20 && !(clientEnd.ready() && backendEnd.ready()); ++turn) {
    // Both ends are called in every turn, so one that is ready first is called again until the
    // other catches up, and must go on answering Done. The cap of 20 turns makes a stalled
    // handshake fail the checks below instead of looping for ever.
    clientStatus = clientEnd.handshake();
    backendStatus = backendEnd.handshake();
    ASSERT_NE(clientStatus, Io::Failed) << "turn " << turn;
    ASSERT_NE(backendStatus, Io::Failed) << "turn " << turn;
  }
  EXPECT_EQ(clientStatus, Io::Done);
  EXPECT_EQ(backendStatus, Io::Done);
}

}  // namespace
}  // namespace corvex::bench
