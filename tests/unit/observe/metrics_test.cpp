// Counters summed over worker slots and their Prometheus text.
#include <gtest/gtest.h>

#include <thread>

#include "observe/counters.hpp"
#include "observe/exposition.hpp"

namespace corvex::observe {
namespace {

using namespace std::chrono_literals;

// Drives the tunnel counters from bound worker threads, adds them up with totals(), and checks
// both the sums and the text that renderMetrics() makes of them. The path is the same throughout:
// a thread records through mine(), totals() merges the slots, and the renderer sees only those
// totals and the process facts. This helper matches whole lines by requiring a newline on both
// sides, so a longer line containing the sample does not pass, and neither would the very first
// line of the text.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Counters, SumEveryWorkerSlot) {
  TunnelMetrics tunnel("<a>", 2);
  std::thread first([&] {
    // Binding comes first because mine() takes no slot argument: it relies on the one bound for
    // the calling thread.
    bindWorkerSlot(0);
    tunnel.mine().accepted.add(3);
    tunnel.mine().ended(Outcome::Closed);
    tunnel.mine().bytesUp.add(100);
    tunnel.mine().dialled(2ms);
  });
  // Each thread is joined before the next step, so the totals are read after all the counting is
  // done.
  first.join();
  std::thread second([&] {
    bindWorkerSlot(1);
    tunnel.mine().ended(Outcome::DialFailed);
    tunnel.mine().bytesUp.add(20);
    tunnel.mine().handshakeFailed(TlsSide::Client, FailureClass::Certificate);
    tunnel.mine().dialled(3s);
    tunnel.mine().dialled(100s);
  });
  second.join();
  const TunnelTotals totals = tunnel.totals();
  // Active is derived: 3 accepted less 2 ended, although the second end was counted in another
  // slot than the accepts.
  EXPECT_EQ(totals.active, 1u);
  EXPECT_EQ(totals.outcomes[0], 1u);
  EXPECT_EQ(totals.outcomes[1], 1u);
  EXPECT_EQ(totals.bytesUp, 120u);
  // The first index is the side (client is 0), the second the failure class (certificate is 1).
  EXPECT_EQ(totals.handshakeFailures[0][1], 1u);
  EXPECT_EQ(totals.dials, 3u);
  EXPECT_EQ(totals.dialBuckets[1], 0u);      // up to 1 ms
  // Buckets are cumulative: the 2 ms dial counts here and again in each wider bucket, which is why
  // the 5 s bucket holds 2 with the 3 s dial.
  EXPECT_EQ(totals.dialBuckets[2], 1u);      // up to 2.5 ms
  EXPECT_EQ(totals.dialBuckets.back(), 2u);  // 5 s: the 100 s dial is only in +Inf
  // 0.002 + 3 + 100 seconds, compared with a tolerance because the sum is a floating-point number.
  EXPECT_NEAR(totals.dialSeconds, 103.002, 1e-9);
}

TEST(Counters, FailureReasonsFallIntoClasses) {
  // Classes are chosen from the reason's text, so these strings must keep the wording that OpenSSL
  // and the system use; text that matches nothing falls to Other.
  const std::pair<std::string_view, FailureClass> cases[] = {
      {"handshake timed out", FailureClass::Timeout},
      {"certificate verify failed", FailureClass::Certificate},
      {"peer did not return a certificate", FailureClass::Certificate},
      {"wrong version number", FailureClass::Protocol},
      {"http request", FailureClass::Protocol},
      {"unexpected eof while reading", FailureClass::Closed},
      {"Connection reset by peer", FailureClass::Closed},
      {"something new", FailureClass::Other},
  };
  for (const auto& [reason, expected] : cases) {
    EXPECT_EQ(classifyFailure(reason), expected) << reason;
  }
}

TEST(Exposition, EveryFamilyWithEscapedLabels) {
  TunnelMetrics tunnel("<a \"b\"\\>", 1);
  tunnel.setCertificates({{"listen", "/etc/c.pem", 1800000000}});
  tunnel.mine().accepted.add();
  tunnel.mine().bytesDown.add(42);
  // Exactly 1 ms lands in the le="0.001" bucket, since the upper bound is inclusive.
  tunnel.mine().dialled(1ms);
  std::vector<TunnelTotals> totals = {tunnel.totals()};
  // Set by hand on the copied totals, as no listener runs in this test.
  totals[0].listening = true;
  const std::string text = renderMetrics(totals, {"1.1", "6137", 1781584403.5, 12, 4096});
  const std::string t = R"(tunnel="<a \"b\"\\>")";
  EXPECT_TRUE(has(text, "# TYPE corvex_connections_active gauge")) << text;
  EXPECT_TRUE(has(text, "corvex_tunnel_listening{" + t + "} 1")) << text;
  EXPECT_TRUE(has(text, "corvex_connections_active{" + t + "} 1")) << text;
  // Series with no events are still written, with the value 0.
  EXPECT_TRUE(has(text, "corvex_connections_total{" + t + ",result=\"handshake-failed\"} 0"));
  EXPECT_TRUE(has(text, "corvex_relayed_bytes_total{" + t + ",direction=\"down\"} 42"));
  EXPECT_TRUE(has(text, "corvex_tls_handshake_failures_total{" + t +
                            ",side=\"backend\",reason=\"timeout\"} 0"));
  EXPECT_TRUE(has(text, "corvex_backend_dial_duration_seconds_bucket{" + t + ",le=\"0.001\"} 1"));
  EXPECT_TRUE(has(text, "corvex_backend_dial_duration_seconds_bucket{" + t + ",le=\"+Inf\"} 1"));
  EXPECT_TRUE(has(text, "corvex_backend_dial_duration_seconds_count{" + t + "} 1"));
  EXPECT_TRUE(has(text, "corvex_certificate_expiry_timestamp_seconds{" + t +
                            ",side=\"listen\",file=\"/etc/c.pem\"} 1800000000"));
  EXPECT_TRUE(has(text, "corvex_build_info{version=\"1.1\",build=\"6137\"} 1"));
  EXPECT_TRUE(has(text, "process_start_time_seconds 1781584403.5"));
  EXPECT_TRUE(has(text, "process_open_fds 12"));
  EXPECT_TRUE(has(text, "process_resident_memory_bytes 4096"));
  // A raw newline in a label would break the sample across two lines, so it becomes a backslash
  // and an n.
  EXPECT_EQ(escapeLabelValue("a\nb"), "a\\nb");
}

// The dropped-lines counter exists only with a log, where 0 means something.
TEST(Exposition, LogDroppedLinesOnlyWithALog) {
  // The five values leave logDroppedLines unset, which stands for running without a log.
  ProcessFacts facts{"1.1", "6137", 1, 1, 1};
  EXPECT_EQ(renderMetrics({}, facts).find("corvex_log_dropped_lines_total"), std::string::npos);
  facts.logDroppedLines = 7;
  const std::string text = renderMetrics({}, facts);
  EXPECT_TRUE(has(text, "# TYPE corvex_log_dropped_lines_total counter")) << text;
  EXPECT_TRUE(has(text, "corvex_log_dropped_lines_total 7")) << text;
}

}  // namespace
}  // namespace corvex::observe
