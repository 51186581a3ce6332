// The binary running plain tunnels in the foreground: relaying, signals and
// the end when no listener could be opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex {
namespace {

using test::exchange;
using test::randomBytes;

using std::chrono::seconds;

// The address goes between the quotes unescaped, so it must hold no quote or backslash. The ports
// are not range-checked here, which lets a test pass on one the program has to refuse.
std::string tunnelJson(const std::string& listen, int listenPort, int connectPort) {
  return R"({"listen":{"address":")" + listen + R"(","port":)" + std::to_string(listenPort) +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) + "}}";
}

// Puts a comma before each tunnel but the first: two entries a and b give {"tunnels":[a,b]}, and
// an empty vector gives an empty array.
std::string configWith(const std::vector<std::string>& tunnels) {
  std::string list;
  for (const auto& t : tunnels) list += (list.empty() ? "" : ",") + t;
  return R"({"tunnels":[)" + list + "]}";
}

// --mono keeps colour codes out of the output, which the tests compare as exact text, and
// --show-pid asks for the PID line that the relay test looks for at the end of stdout.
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
  // Clients may connect only after this line has appeared; before it the listener may not be open
  // yet.
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();

  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      // Each client sends a different length, from 3145728 bytes for i = 0 to 3145733 for i = 5,
      // so bytes that reached the wrong connection would fail the comparison.
      const std::string payload = randomBytes(3 * 1024 * 1024 + i, i);
      return exchange(port, payload) == payload;
    }));
  }
  // get() blocks until that client has finished, so SIGTERM is sent after the six exchanges and
  // cannot cut one short.
  for (auto& client : clients) EXPECT_TRUE(client.get());

  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(seconds(10)), 0);
  // Comparing the whole of stderr also proves that neither the relays nor the shutdown logged a
  // warning.
  EXPECT_EQ(corvex.err(), "SUCCESS: Start successfully.\n");
  const std::string pidLine = "\nCorvex PID: " + std::to_string(corvex.pid()) + "\n";
  const std::string out = corvex.out();
  // Guards the subtraction below: with shorter output the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(out.size(), pidLine.size() + 1);
  EXPECT_EQ(out.substr(out.size() - pidLine.size() - 1), pidLine + "\n");
}

// The parameter is the number of the signal that ends the process.
class SignalEnd : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnd, WithoutTunnelsWaitsForTheSignalAndEndsWithStatus0) {
  test::TempDir dir;
  const auto config = dir.write("corvex.json", R"({"tunnels":[]})");
  test::Process corvex(foreground(config));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  // No exit status after 200 ms means the process is still running, so an empty tunnel list does
  // not end it by itself.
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
  // 70000 is above 65535, the highest TCP port, so this listener fails on its port.
  const std::string first = tunnelJson("127.0.0.1", 70000, 1);
  // The port is valid here and the brackets are the error: the message puts its own pair around
  // the address, which gives [[::1]].
  const std::string second = tunnelJson("[::1]", port, 1);
  const auto config = dir.write("corvex.json", configWith({first, second}));
  test::Process corvex(foreground(config));
  ASSERT_EQ(corvex.wait(seconds(10)), 4) << corvex.err();
  const std::string err = corvex.err();
  // Searching for each warning, rather than comparing the whole text, leaves the order of the two
  // open.
  EXPECT_NE(err.find("WARNING: Failed to start tunnel: <127.0.0.1:70000 -> 127.0.0.1:1>.\n"
                     "         Error: listen tcp: address 127.0.0.1:70000: invalid port.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("WARNING: Failed to start tunnel: <[::1]:" + std::to_string(port) +
                     " -> 127.0.0.1:1>.\n         Error: listen tcp: address [[::1]]:" +
                     std::to_string(port) + ": unexpected bracket in address.\n"),
            std::string::npos)
      << err;
  // The final line is 36 characters long with its newline, so this checks that nothing is printed
  // after it.
  EXPECT_EQ(err.substr(err.size() - 36), "ABORTED: No tunnels were activated.\n");
}

// A listening socket of this test on 127.0.0.1:port that lets others of the
// same user share the port (SO_REUSEPORT), as a group of listeners does.
int listenSharingThePort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whoever holds the address first keeps it: a second run fails at start as
// it always has, whether the holder is another run (a group of one socket
// per worker) or a program that would let the same user join it.
TEST(ForegroundTunnel, ASecondListenerOnTheAddressFailsWithAddressInUse) {
  test::EchoServer echo;
  test::TempDir dir;
  for (const bool anotherRun : {true, false}) {
    SCOPED_TRACE(anotherRun ? "another run holds the address" : "a shared socket holds it");
    const int port = test::freePort();
    const auto config =
        dir.write("corvex.json", configWith({tunnelJson("127.0.0.1", port, echo.port())}));
    std::unique_ptr<test::Process> first;
    int holder = -1;
    if (anotherRun) {
      first = std::make_unique<test::Process>(foreground(config));
      ASSERT_TRUE(first->waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << first->err();
    } else {
      holder = listenSharingThePort(port);
      ASSERT_GE(holder, 0);
    }
    test::Process second(foreground(config));
    ASSERT_EQ(second.wait(seconds(10)), 4) << second.err();
    EXPECT_NE(second.err().find("         Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use.\n"),
              std::string::npos)
        << second.err();
    if (anotherRun) {
      EXPECT_EQ(test::exchange(port, "still the first"), "still the first");
      first->signal(SIGTERM);
      EXPECT_EQ(first->wait(seconds(10)), 0);
    } else {
      // Nothing joined the holder's port: every client still reaches it.
      for (int i = 0; i < 16; ++i) {
        const int client = test::connectLoopback(port, 1000);
        ASSERT_GE(client, 0);
        const int accepted = ::accept(holder, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) ::close(accepted);
        ::close(client);
      }
      ::close(holder);
    }
  }
}

// Soft and hard limit of open descriptors of process `pid`, as "soft hard".
std::string descriptorLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" has 14 characters; the stream then skips the padding and reads the soft and
    // the hard column.
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // An infinite limit would not appear as a number in /proc, and with a hard limit of 64 or less,
  // lowering the soft limit to 64 would leave nothing to raise.
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 64) {
    GTEST_SKIP() << "needs a finite hard limit above 64";
  }
  test::TempDir dir;
  const auto config = dir.write("corvex.json", R"({"tunnels":[]})");
  // The arguments after the script become $0 (the binary) and $1 (the configuration). exec keeps
  // the process ID, so corvex.pid() names the binary and not the shell.
  test::Process corvex({"sh", "-c",
                        "ulimit -Sn 64 && exec \"$0\" --foreground --mono --config \"$1\"",
                        test::corvexBinary(), config});
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  const std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(descriptorLimits(corvex.pid()), hard + " " + hard);
}

TEST(Descriptors, ADialWithoutADescriptorLeftNamesTheCause) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors (the vptr check probes memory
  // through a pipe), so with none left they report errors that are not there.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  test::EchoServer echo;
  test::TempDir dir;
  const int port = test::freePort();
  const auto config =
      dir.write("corvex.json", configWith({tunnelJson("127.0.0.1", port, echo.port())}));
  test::Process corvex(foreground(config));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  // Room for one relay (two descriptors) and one more accepted client, whose
  // dial then finds no descriptor left. New descriptors take the lowest free
  // numbers, and the limit bounds those numbers; the numbers in use are read
  // once the tunnel's listener is open and nothing changes any more.
  const std::string fdDir = "/proc/" + std::to_string(corvex.pid()) + "/fd";
  // Each entry of the fd directory is named after an open descriptor of the process.
  auto descriptorsInUse = [&] {
    std::set<int> numbers;
    for (auto it = std::filesystem::directory_iterator(fdDir);
         it != std::filesystem::directory_iterator(); ++it) {
      numbers.insert(std::stoi(it->path().filename().string()));
    }
    return numbers;
  };
  std::set<int> inUse = descriptorsInUse();
  // Needs six equal readings in a row, 50 ms apart; a change resets the count. After 100 rounds it
  // goes on with the last reading.
  for (int steady = 0, round = 0; steady < 6 && round < 100; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::set<int> now = descriptorsInUse();
    steady = now == inUse ? steady + 1 : 0;
    inUse = std::move(now);
  }
  // Ends one past the third free number. With 0, 1, 2, 3 and 5 in use, the free ones are 4, 6 and
  // 7, and bound becomes 8.
  rlim_t bound = 0;
  for (int free = 0; free < 3; ++bound) {
    if (!inUse.contains(static_cast<int>(bound))) ++free;
  }
  const rlimit limit{bound, bound};
  // Set from outside on the running process, because the limit depends on the descriptors it holds
  // after startup.
  ASSERT_EQ(::prlimit(corvex.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const std::string warning =
      "WARNING: Failed to dial to backend server: <127.0.0.1:" + std::to_string(port) +
      " -> 127.0.0.1:" + std::to_string(echo.port()) + ">.\n         Error: dial tcp " +
      "127.0.0.1:" + std::to_string(echo.port()) + ": socket: Too many open files.\n";
  // Which client meets the empty table depends on how accepts and dials
  // interleave, so clients keep coming until one does.
  std::vector<int> clients;
  // The wait comes before each new client, so the loop stops once the warning is there. The eighth
  // client gets no wait in the loop, hence the longer one below.
  for (int i = 0; i < 8 && !corvex.waitForErr(warning, seconds(1)); ++i) {
    // The sockets stay open until the end, since closing one would let the process free the
    // descriptors of its relay.
    clients.push_back(test::connectLoopback(port, 5000));
  }
  EXPECT_TRUE(corvex.waitForErr(warning, seconds(5))) << corvex.err();
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace corvex
