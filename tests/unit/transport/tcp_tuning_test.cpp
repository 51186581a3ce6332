// Keep-alive and user time-out: the values asked of the socket, and what a
// real socket reads back.
#include "transport/tcp_tuning.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.hpp"

namespace corvex::transport {
namespace {

using std::chrono::seconds;

using test::socketOption;

// The expected triples are idle time, probe interval and probe count. The interval is a third of
// the idle time, at least 1: 30 gives 10, and 1 gives 0, raised to 1.
TEST(TcpTuning, KeyValuesBecomeBoundedSocketValues) {
  struct Case {
    std::int64_t idle;
    KeepAliveValues values;
  };
  // 100000 is first cut to 32767, and the interval comes from the cut value: 32767 / 3 = 10922.
  const Case cases[] = {{1, {1, 1, 3}},
                        {2, {2, 1, 3}},
                        {30, {30, 10, 3}},
                        {600, {600, 200, 3}},
                        {100000, {32767, 10922, 3}}};
  for (const Case& c : cases) EXPECT_EQ(keepAliveValues(seconds(c.idle)), c.values) << c.idle;
  EXPECT_EQ(userTimeoutMs(seconds(30)), 30000u);
  // 3000000 s are 3000000000 ms, which an unsigned 32-bit value could hold but a signed int
  // cannot, so the result stops at 2147483647.
  EXPECT_EQ(userTimeoutMs(seconds(3000000)), 2147483647u);
  // Absent, zero and below: the system's default.
  for (const std::optional<std::int32_t> unset : {std::optional<std::int32_t>(), {0}, {-5}}) {
    EXPECT_FALSE(tcpTuning(unset, unset).any());
  }
  EXPECT_EQ(tcpTuning(60, std::nullopt).keepAlive, seconds(60));
}

TEST(TcpTuning, ASocketReadsBackWhatWasApplied) {
  const auto [accepted, connected] = test::loopbackPair();
  // applyTcpTuning gives an error that is false on success. Just one end is tuned here; the other
  // stays as it was for the check of the defaults below.
  ASSERT_FALSE(applyTcpTuning(accepted, TcpTuning{seconds(90), seconds(20)}));
  EXPECT_EQ(socketOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(socketOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 90);
  // 90 s idle / 3 = 30 s between probes.
  EXPECT_EQ(socketOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(socketOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // This option is in milliseconds, the keep-alive ones in seconds.
  EXPECT_EQ(socketOption(accepted, IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  // Nothing set: the system's defaults stay (keep-alive off).
  ASSERT_FALSE(applyTcpTuning(connected, TcpTuning{}));
  EXPECT_EQ(socketOption(connected, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(socketOption(connected, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  ::close(accepted);
  ::close(connected);
}

}  // namespace
}  // namespace corvex::transport
