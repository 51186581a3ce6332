// The binary running plain tunnels in the foreground: relaying, signals and
// the end when no listener could be opened.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <random>
#include <thread>

#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex {
namespace {

using test::exchange;
using test::randomBytes;

using std::chrono::seconds;

std::string tunnelJson(const std::string& listen, int listenPort, int connectPort) {
  return R"({"listen":{"address":")" + listen + R"(","port":)" + std::to_string(listenPort) +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) + "}}";
}

std::string configWith(const std::vector<std::string>& tunnels) {
  std::string list;
  for (const auto& t : tunnels) list += (list.empty() ? "" : ",") + t;
  return R"({"tunnels":[)" + list + "]}";
}

std::vector<std::string> foreground(const std::string& configPath) {
  return {test::corvexBinary(), "--foreground", "--mono", "--show-pid", "--config", configPath};
}

TEST(ForegroundTunnel, RelaysMegabytesBothWaysThenEndsOnSigterm) {
  test::EchoServer echo;
  test::TempDir dir;
  const int port = test::freePort();
  const auto config =
      dir.write("corvex.json", configWith({tunnelJson("127.0.0.1", port, echo.port())}));
  test::Process corvex(foreground(config));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();

  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      const std::string payload = randomBytes(3 * 1024 * 1024 + i, i);
      return exchange(port, payload) == payload;
    }));
  }
  for (auto& client : clients) EXPECT_TRUE(client.get());

  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(seconds(10)), 0);
  EXPECT_EQ(corvex.err(), "SUCCESS: Start successfully.\n");
  const std::string pidLine = "\nCorvex PID: " + std::to_string(corvex.pid()) + "\n";
  const std::string out = corvex.out();
  ASSERT_GE(out.size(), pidLine.size() + 1);
  EXPECT_EQ(out.substr(out.size() - pidLine.size() - 1), pidLine + "\n");
}

class SignalEnd : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnd, WithoutTunnelsWaitsForTheSignalAndEndsWithStatus0) {
  test::TempDir dir;
  const auto config = dir.write("corvex.json", R"({"tunnels":[]})");
  test::Process corvex(foreground(config));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  EXPECT_FALSE(corvex.wait(std::chrono::milliseconds(200)).has_value());
  corvex.signal(GetParam());
  EXPECT_EQ(corvex.wait(seconds(10)), 0);
  EXPECT_EQ(corvex.err(), "SUCCESS: Start successfully.\n");
}

INSTANTIATE_TEST_SUITE_P(InterruptTerminateQuit, SignalEnd,
                         ::testing::Values(SIGINT, SIGTERM, SIGQUIT));

TEST(ForegroundTunnel, EndsWithStatus4WhenNoListenerOpens) {
  test::TempDir dir;
  const int port = test::freePort();
  const std::string first = tunnelJson("127.0.0.1", 70000, 1);
  const std::string second = tunnelJson("[::1]", port, 1);
  const auto config = dir.write("corvex.json", configWith({first, second}));
  test::Process corvex(foreground(config));
  ASSERT_EQ(corvex.wait(seconds(10)), 4) << corvex.err();
  const std::string err = corvex.err();
  EXPECT_NE(err.find("WARNING: Failed to start tunnel: <127.0.0.1:70000 -> 127.0.0.1:1>.\n"
                     "         Error: listen tcp: address 127.0.0.1:70000: invalid port.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: Failed to start tunnel: <[::1]:" + std::to_string(port) +
                     " -> 127.0.0.1:1>.\n         Error: listen tcp: address [[::1]]:" +
                     std::to_string(port) + ": unexpected bracket in address.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.substr(err.size() - 36), "ABORTED: No tunnels were activated.\n");
}

}  // namespace
}  // namespace corvex
