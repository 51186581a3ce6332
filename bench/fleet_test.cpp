// Tests of the fleet load client: its command line, its tally, and its count
// of echoed bytes and resumed sessions against a real TLS echo server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/fleet_client.hpp"
#include "fleet/fleet_options.hpp"
#include "fleet/fleet_tally.hpp"
#include "load/sockets.hpp"
#include "support/certs.hpp"
#include "support/tls_peer.hpp"

namespace corvex::bench {
namespace {

// Checks the client from its parser up to real connections. The first two tests open no sockets:
// they compare parsed fields, error texts and the printed line with exact values, so a changed
// wording breaks them. The last one calls runFleetLoad three times and changes one shared options
// object between the calls, so the order of its runs matters.
TEST(FleetOptions, ValuesAndRequiredOnes) {
  // Mixes both spellings, a value as the next argument and a value after an equals sign.
  auto given = parseFleetOptions({"--target", "127.0.0.10:8443", "--ca=ca.pem", "--concurrency",
                                  "32", "--pause-ms=200", "--seconds", "2.5", "--resume"});
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->address, "127.0.0.10");
  EXPECT_EQ(given->port, 8443);
  EXPECT_EQ(given->caPath, "ca.pem");
  EXPECT_EQ(given->concurrency, 32);
  EXPECT_EQ(given->pauseMs, 200);
  EXPECT_DOUBLE_EQ(given->seconds, 2.5);
  EXPECT_TRUE(given->resume);
  // Not given above, so the default stays.
  EXPECT_EQ(given->serverName, "localhost");

  // Pairs arguments with the full error text. A bad value is reported before a missing required
  // option, which is why --concurrency 0 needs no --target here.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--ca", "c"}, "--target ADDRESS:PORT is required"},
      {{"--target", "127.0.0.1:1"}, "--ca is required"},
      {{"--target", "127.0.0.1"}, "--target: not ADDRESS:PORT: 127.0.0.1"},
      {{"--target", "127.0.0.1:70000"}, "--target: not ADDRESS:PORT: 127.0.0.1:70000"},
      {{"--concurrency", "0"}, "--concurrency: not a number of at least 1: 0"},
      {{"--size", "1k"}, "--size: not a number of at least 1: 1k"},
      {{"--exchanges"}, "--exchanges needs a value"},
      {{"--bogus", "1"}, "unknown option: --bogus"},
      {{"stray"}, "unexpected argument: stray"},
  };
  for (const auto& [args, message] : refused) {
    auto parsed = parseFleetOptions(args);
    ASSERT_FALSE(parsed) << args[0];
    EXPECT_EQ(parsed.error().text, message);
  }
}

// Only a failed connection loses bytes: those it sent that never came back.
TEST(FleetTally, LostBytesAndTheLine) {
  FleetTally tally;
  tally.started = 4;
  tally.ended(Ending::Completed, 100, 100);
  tally.ended(Ending::Reset, 300, 200);
  tally.ended(Ending::ClosedEarly, 50, 0);
  tally.ended(Ending::Refused, 0, 0);
  // Set by hand, as ended does not touch the resume counts.
  tally.resumeAttempted = 3;
  tally.resumed = 1;
  tally.seconds = 2;
  tally.cpuSeconds = 1.5;
  EXPECT_EQ(tally.failed(), 3u);
  // 300 - 200 from the reset plus 50 - 0 from the early close; the refused connection sent
  // nothing.
  EXPECT_EQ(tally.bytesLost, 150u);
  EXPECT_EQ(tallyLine(tally),
            "started=4 completed=1 failed=3 refused=1 reset=1 closed_early=1 handshake_failed=0 "
            "timed_out=0 corrupted=0 bytes_sent=450 bytes_echoed=300 bytes_lost=150 "
            "resume_attempted=3 resumed=1 seconds=2.00 rate=0.5 cpu=0.75\n");
}

// One server: every offered session resumes, every byte comes back; the
// same run without --resume offers none; a port nobody listens on refuses
// every connection, losing nothing that was never sent.
TEST(FleetLoad, CountsEchoesResumptionsAndRefusals) {
  test::CertFactory certs;
  const test::CertFiles ca = certs.makeCa("ca");
  // The certificate must bear localhost, the default serverName, or the client's verification
  // fails.
  const test::CertFiles server = certs.makeSigned(ca, "server", "localhost", {"DNS:localhost"});
  test::TlsEchoServer echo(server);
  const std::atomic<bool> noStop{false};

  FleetOptions options;
  options.port = echo.port();
  options.caPath = ca.certPath;
  options.concurrency = 2;
  options.connections = 12;
  options.exchanges = 3;
  options.size = 5000;
  options.resume = true;
  auto resumed = runFleetLoad(options, noStop);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(resumed->completed, 12u);
  EXPECT_EQ(resumed->failed(), 0u);
  // 180000 bytes: 12 connections with 3 round trips of 5000 each.
  EXPECT_EQ(resumed->bytesEchoed, 12u * 3 * 5000);
  EXPECT_EQ(resumed->bytesLost, 0u);
  // 12 less the first connection of each of the 2 slots, which has no session to offer yet.
  EXPECT_EQ(resumed->resumeAttempted, 10u) << "every connection after a slot's first";
  EXPECT_EQ(resumed->resumed, 10u);

  // The server stays the same, so only the client's choice differs. Slots belong to a single run,
  // so no session carries over from the one before.
  options.resume = false;
  auto full = runFleetLoad(options, noStop);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->completed, 12u);
  EXPECT_EQ(full->resumeAttempted, 0u);

  auto closedPort = freeLoopbackPort();
  ASSERT_TRUE(closedPort);
  options.port = *closedPort;
  auto refused = runFleetLoad(options, noStop);
  ASSERT_TRUE(refused) << refused.error().text;
  // A refusal counts the same whether connect reports it at once or it shows at the first epoll
  // event.
  EXPECT_EQ(refused->refused, 12u);
  EXPECT_EQ(refused->bytesLost, 0u);
}

}  // namespace
}  // namespace corvex::bench
