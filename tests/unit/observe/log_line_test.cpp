// Log lines: valid JSON with every field, colour codes removed, UTC times with milliseconds.
#include "observe/log_line.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace corvex::observe {
namespace {

using namespace std::chrono_literals;

// Checks the framing of one log line and returns its parsed JSON. The first newline must also be
// the last byte, so a newline inside a value has to be escaped. The line must not be empty, since
// back() needs a byte to read. The checks are EXPECTs because a function that returns a value
// cannot use ASSERT.
rapidjson::Document parsedLine(const std::string& line) {
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
  rapidjson::Document doc;
  doc.Parse(line.c_str());
  EXPECT_FALSE(doc.HasParseError()) << line;
  return doc;
}

const Clock::time_point kTime = Clock::time_point(1781584403123ms);  // 2026-06-16T04:33:23.123Z

TEST(LogLine, ClosedCarriesCountsEndAndBothTlsSides) {
  ClosedEvent event;
  event.time = kTime;
  event.tunnel = "<127.0.0.1:1 -> 127.0.0.1:2>";
  event.client = "127.0.0.1:5000";
  event.backend = "127.0.0.1:2";
  // Larger than 4294967295, so a count narrowed to 32 bits on its way to the JSON would fail the
  // check.
  event.up = 5000000000ULL;
  event.down = 7;
  event.durationMs = 1234;
  event.end = "client-eof";
  event.id = "00c0ffee00000001";
  // The values are given by position and so depend on the field order of SessionDetails. The
  // subject holds quotes and a newline on purpose: both must be escaped in the line and come back
  // unchanged after parsing.
  event.clientTls = tls::SessionDetails{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "example.test", "h2",
                                        false,     "CN=\"quoted\"\n",        "AB:CD",        "",
                                        false,     "dns:client.example.test"};
  const auto doc = parsedLine(closedLine(event));
  EXPECT_STREQ(doc["time"].GetString(), "2026-06-16T04:33:23.123Z");
  EXPECT_STREQ(doc["event"].GetString(), "closed");
  EXPECT_STREQ(doc["id"].GetString(), "00c0ffee00000001");
  EXPECT_STREQ(doc["tunnel"].GetString(), event.tunnel.c_str());
  EXPECT_EQ(doc["up"].GetUint64(), 5000000000ULL);
  EXPECT_EQ(doc["down"].GetUint64(), 7u);
  EXPECT_EQ(doc["duration_ms"].GetInt64(), 1234);
  EXPECT_STREQ(doc["end"].GetString(), "client-eof");
  const auto& tls = doc["client_tls"];
  EXPECT_STREQ(tls["version"].GetString(), "TLSv1.3");
  EXPECT_STREQ(tls["server_name"].GetString(), "example.test");
  EXPECT_STREQ(tls["alpn"].GetString(), "h2");
  EXPECT_FALSE(tls["resumed"].GetBool());
  EXPECT_STREQ(tls["peer_subject"].GetString(), "CN=\"quoted\"\n");
  EXPECT_STREQ(tls["peer_sha256"].GetString(), "AB:CD");
  EXPECT_STREQ(tls["peer_allowed_as"].GetString(), "dns:client.example.test");
  // The event's backend side was never set, so its member is absent rather than null or empty.
  EXPECT_FALSE(doc.HasMember("backend_tls"));
}

TEST(LogLine, FailedAndMessageAndDropped) {
  // Fields by position: time, event, tunnel, client, side, error, id and route. The order matters
  // because most of them are strings, and two swapped values would still compile.
  const auto failed = parsedLine(failedLine({kTime, "handshake-failed", "<t>", "[::1]:9", "client",
                                             "certificate verify failed", "", ""}));
  EXPECT_STREQ(failed["event"].GetString(), "handshake-failed");
  EXPECT_STREQ(failed["side"].GetString(), "client");
  EXPECT_STREQ(failed["error"].GetString(), "certificate verify failed");

  const auto dial =
      parsedLine(failedLine({kTime, "dial-failed", "<t>", "c", "", "refused", "", ""}));
  // An empty side or id leaves the member out of the JSON, so a reader can test for its presence.
  EXPECT_FALSE(dial.HasMember("side"));
  EXPECT_FALSE(dial.HasMember("id"));
  const auto refused = parsedLine(failedLine({kTime, "refused", "<t>", "c", "", "no PROXY header",
                                              "0000000000000002", "api.example.test"}));
  EXPECT_STREQ(refused["id"].GetString(), "0000000000000002");
  EXPECT_STREQ(refused["route"].GetString(), "api.example.test");

  const auto message =
      parsedLine(messageLine(kTime, "WARNING", "\33[38;5;166;1mFailed \33[38;5;32mx\33[0m."));
  EXPECT_STREQ(message["event"].GetString(), "message");
  EXPECT_STREQ(message["label"].GetString(), "WARNING");
  // Both the long colour sequences and the short reset are gone, and the text around them closes
  // up without gaps.
  EXPECT_STREQ(message["text"].GetString(), "Failed x.");

  EXPECT_EQ(parsedLine(droppedLine(kTime, 12))["lines"].GetUint64(), 12u);
}

TEST(LogLine, TimesAreUtcWithThreeDigitMilliseconds) {
  EXPECT_EQ(rfc3339Millis(Clock::time_point(0ms)), "1970-01-01T00:00:00.000Z");
  // 951782400 seconds is midnight on the leap day of 2000, and the remaining 7 ms must be padded
  // to 007.
  EXPECT_EQ(rfc3339Millis(Clock::time_point(951782400007ms)), "2000-02-29T00:00:00.007Z");
}

TEST(LogLine, ColoursRemovedOtherEscapesKept) {
  EXPECT_EQ(withoutColours("a\33[0mb\33[38;5;1;1mc"), "abc");
  EXPECT_EQ(withoutColours("plain"), "plain");
  // A sequence cut off at the end of the text is dropped from its escape byte on. An escape byte
  // with no bracket after it starts no colour sequence and stays, as the next check shows.
  EXPECT_EQ(withoutColours("cut\33["), "cut");
  EXPECT_EQ(withoutColours("\33x"), "\33x");
}

}  // namespace
}  // namespace corvex::observe
