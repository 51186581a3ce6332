// Reloading the tunnel list on SIGHUP, driven through the binary: tunnels
// added, removed and changed under live relays, broken files that change
// nothing, and a listener that refuses no client while it reloads.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

std::string tunnelJson(int listenPort, int backendPort, const std::string& listenExtra = "") {
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) + listenExtra +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(backendPort) + "}}";
}

std::string configJson(const std::vector<std::string>& tunnels, const std::string& top = "") {
  std::string joined;
  for (const std::string& tunnel : tunnels) joined += (joined.empty() ? "" : ",") + tunnel;
  return "{" + top + R"("tunnels":[)" + joined + "]}";
}

std::string reloaded(const std::string& path, int kept, int changed, int opened, int closed) {
  return "SUCCESS: Reloaded configuration file " + path + ": " + std::to_string(kept) +
         " tunnels kept, " + std::to_string(changed) + " changed, " + std::to_string(opened) +
         " opened, " + std::to_string(closed) + " closed.\n";
}

std::string nothingChanged(const std::string& path) {
  return "WARNING: Failed to reload configuration file " + path + "; nothing changed.\n";
}

// Counts occurrences of `needle` in `text`.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the standard error holds `needle` `times` times.
bool waitForCount(const Process& process, const std::string& needle, std::size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count(process.err(), needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A client connection kept open across reloads.
class Client {
 public:
  explicit Client(int port) : fd_(connectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// Sends `text` and reads as many bytes back; "" on failure.
  std::string roundTrip(const std::string& text) const {
    if (fd_ < 0 || !sendAll(fd_, text)) return "";
    std::string got;
    char buffer[4096];
    while (got.size() < text.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// One connection that sends `text`, half-closes and reads the answer.
std::string echoThrough(int port, const std::string& text) {
  const int fd = connectLoopback(port, 2000);
  if (fd < 0) return "<refused>";
  sendAll(fd, text);
  ::shutdown(fd, SHUT_WR);
  std::string back = readAll(fd, 5000);
  ::close(fd);
  return back;
}

// The same through TLS, without verifying the server.
std::string tlsEchoThrough(int port, const std::string& text) {
  const int fd = connectLoopback(port, 2000);
  if (fd < 0) return "<refused>";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string back;
  char buffer[256];
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0) {
    while (back.size() < text.size()) {
      pollfd p{fd, POLLIN, 0};
      if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 5000) != 1) break;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      back.append(buffer, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return back;
}

// A thread told to stop and joined however the test ends, so that a failed
// assertion neither ends the test binary nor leaves the binary under test
// running.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~Background() { join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Reload : public ::testing::Test {
 protected:
  // Starts the binary in the foreground on `config`; waits for `ports`.
  std::unique_ptr<Process> start(const std::string& config, const std::vector<int>& ports,
                                 const std::string& input = "") {
    path_ = dir_.write("corvex.json", config);
    RunOptions options;
    options.stdinData = input;
    auto process = std::make_unique<Process>(
        std::vector<std::string>{corvexBinary(), "--foreground", "--mono", "--config", path_},
        options);
    EXPECT_TRUE(process->waitForErr("SUCCESS: Start successfully.\n", 10s)) << process->err();
    EXPECT_TRUE(waitForListeners(ports)) << process->err();
    return process;
  }

  TempDir dir_;
  std::string path_;
};

// Live relays on a kept, a changed and a removed tunnel go on across the
// reload; new clients of the changed tunnel reach its new backend, and the
// added tunnel serves.
TEST_F(Reload, AddsRemovesAndChangesTunnelsUnderLiveRelays) {
  EchoServer oldBackend;
  EchoServer newBackend;
  const int kept = freePort();
  const int changed = freePort();
  const int removed = freePort();
  const int added = freePort();
  auto corvex =
      start(configJson({tunnelJson(kept, oldBackend.port()), tunnelJson(changed, oldBackend.port()),
                        tunnelJson(removed, oldBackend.port())}),
            {kept, changed, removed});
  Client onKept(kept);
  Client onChanged(changed);
  Client onRemoved(removed);
  ASSERT_EQ(onKept.roundTrip("a"), "a");
  ASSERT_EQ(onChanged.roundTrip("b"), "b");
  ASSERT_EQ(onRemoved.roundTrip("c"), "c");

  // The kept tunnel's relay moves bytes all through the reload.
  std::atomic<int> lost{0};
  std::atomic<int> rounds{0};
  Background streaming([&](const std::atomic<bool>& stop) {
    for (unsigned i = 0; i < 2000 && !stop.load(); ++i) {
      const std::string chunk = randomBytes(16 * 1024, i);
      if (onKept.roundTrip(chunk) != chunk) ++lost;
      ++rounds;
    }
  });
  const auto warmUp = std::chrono::steady_clock::now() + 10s;
  while (rounds.load() < 5 && std::chrono::steady_clock::now() < warmUp) {
    std::this_thread::sleep_for(1ms);
  }

  dir_.write("corvex.json", configJson({tunnelJson(added, oldBackend.port()),
                                        tunnelJson(changed, newBackend.port()),
                                        tunnelJson(kept, oldBackend.port())}));
  const int before = rounds.load();
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 1, 1, 1, 1), 10s)) << corvex->err();
  ASSERT_TRUE(waitForListeners({added}));
  streaming.join();
  EXPECT_GT(rounds.load(), before);
  EXPECT_EQ(lost.load(), 0);

  // Old relays finish with their old settings, on the removed tunnel too.
  EXPECT_EQ(onChanged.roundTrip("still the old backend"), "still the old backend");
  EXPECT_EQ(onRemoved.roundTrip("still relayed"), "still relayed");
  EXPECT_EQ(newBackend.accepted(), 0);
  // New clients get the new settings; the removed listener is closed.
  EXPECT_EQ(echoThrough(changed, "new"), "new");
  EXPECT_EQ(newBackend.accepted(), 1);
  EXPECT_EQ(echoThrough(added, "added"), "added");
  EXPECT_EQ(connectLoopback(removed, 200), -1) << "the removed listener still accepts";
  EXPECT_EQ(echoThrough(kept, "kept"), "kept");
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

// A removed tunnel's relay left when the drain time is over is stopped; the
// others go on.
TEST_F(Reload, ARemovedTunnelsRelaysAreBoundedByTheDrainTime) {
  EchoServer backend;
  const int kept = freePort();
  const int removed = freePort();
  const std::string top = R"("drain-timeout":1,)";
  auto corvex = start(
      configJson({tunnelJson(kept, backend.port()), tunnelJson(removed, backend.port())}, top),
      {kept, removed});
  Client onKept(kept);
  Client onRemoved(removed);
  ASSERT_EQ(onKept.roundTrip("a"), "a");
  ASSERT_EQ(onRemoved.roundTrip("b"), "b");

  dir_.write("corvex.json", configJson({tunnelJson(kept, backend.port())}, top));
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 1, 0, 0, 1), 10s)) << corvex->err();
  EXPECT_EQ(onRemoved.roundTrip("within the drain time"), "within the drain time");
  const std::string over = "WARNING: Drain time of tunnel " +
                           loopbackTunnelName(removed, backend.port()) +
                           " is over: 1 relays closed.\n";
  ASSERT_TRUE(corvex->waitForErr(over, 10s)) << corvex->err();
  EXPECT_EQ(onRemoved.roundTrip("after"), "");
  EXPECT_EQ(onKept.roundTrip("the kept relay goes on"), "the kept relay goes on");
}

// A file a start would refuse changes nothing, and says why; the next good
// file applies.
TEST_F(Reload, AFileAStartWouldRefuseChangesNothing) {
  CertFactory factory;
  const CertFiles cert = factory.makeSelfSigned("server", "localhost", {"IP:127.0.0.1"});
  dir_.write("server.crt", cert.certPem());
  dir_.write("server.key", cert.keyPem());
  EchoServer oldBackend;
  EchoServer newBackend;
  const int port = freePort();
  const int other = freePort();
  auto corvex = start(configJson({tunnelJson(port, oldBackend.port())}), {port});
  Client live(port);
  ASSERT_EQ(live.roundTrip("x"), "x");

  const std::string tls = R"(,"certs":[{"cert":"server.crt","key":"server.key"}])";
  struct Case {
    const char* what;
    std::string file;
    std::string warning;  // what says why
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"tunnels\": [", "WARNING: Failed to read configuration file: " + path_},
      {"a missing include", "{\"tunnels\":[\n%missing.json\n]}",
       "WARNING: Failed to read configuration file: " + path_},
      {"invalid settings",
       configJson({R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(},"connect":{"address":"127.0.0.1","port":)" +
                   std::to_string(newBackend.port()) + R"(,"proxy-protocol":"v3"}})"}),
       "WARNING: Invalid settings of tunnel "},
      {"a missing certificate file",
       configJson({tunnelJson(other, newBackend.port(),
                              R"(,"certs":[{"cert":"gone.crt","key":"server.key"}])"),
                   tunnelJson(port, newBackend.port())}),
       "WARNING: Failed to read server certificate file: " + dir_.file("gone.crt")},
      {"invalid custom settings",
       configJson({tunnelJson(other, newBackend.port(), tls + R"(,"custom":"minVersion: tls9")"),
                   tunnelJson(port, newBackend.port())}),
       "WARNING: Tunnel "},
      {"a log that cannot be opened",
       configJson({tunnelJson(port, newBackend.port())}, R"("log":"no/such/dir/x.log",)"),
       "WARNING: Failed to open log file: no/such/dir/x.log."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    dir_.write("corvex.json", c.file);
    corvex->signal(SIGHUP);
    ASSERT_TRUE(waitForCount(*corvex, nothingChanged(path_), i + 1)) << c.what << corvex->err();
    EXPECT_NE(corvex->err().find(c.warning), std::string::npos) << c.what << corvex->err();
    EXPECT_EQ(echoThrough(port, c.what), c.what);
    EXPECT_EQ(connectLoopback(other, 200), -1) << c.what;
  }
  EXPECT_EQ(newBackend.accepted(), 0);
  EXPECT_EQ(live.roundTrip("alive"), "alive");

  // Included files are read again too.
  dir_.write("tunnel.json", tunnelJson(port, newBackend.port()));
  dir_.write("corvex.json", "{\"tunnels\":[\n%tunnel.json\n]}");
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 0, 1, 0, 0), 10s)) << corvex->err();
  EXPECT_EQ(echoThrough(port, "now"), "now");
  EXPECT_EQ(newBackend.accepted(), 1);
  EXPECT_TRUE(corvex->running());
}

// Connections keep coming while the process reloads again and again: the
// unchanged listener refuses none of them.
TEST_F(Reload, AnUnchangedListenerRefusesNoClientWhileReloading) {
  EchoServer backend;
  EchoServer otherBackend;
  const int port = freePort();
  auto corvex = start(configJson({tunnelJson(port, backend.port())}), {port});

  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  Background clients([&](const std::atomic<bool>& stop) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 5000 && !stop.load() && std::chrono::steady_clock::now() < until; ++i) {
      const std::string text = "client " + std::to_string(i);
      (echoThrough(port, text) == text ? served : failed)++;
    }
  });
  constexpr int kReloads = 10;
  for (int i = 1; i <= kReloads; ++i) {
    // Every reload changes the tunnel's settings, so each puts new ones in place.
    const int target = i % 2 == 0 ? backend.port() : otherBackend.port();
    dir_.write("corvex.json", configJson({tunnelJson(port, target)}));
    const int before = served.load();
    corvex->signal(SIGHUP);
    ASSERT_TRUE(waitForCount(*corvex, reloaded(path_, 0, 1, 0, 0), i)) << corvex->err();
    // Clients go on between reloads before the next one.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (served.load() < before + 3 && failed.load() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  clients.join();
  EXPECT_EQ(failed.load(), 0) << "of " << served.load() + failed.load() << " clients";
  EXPECT_GT(backend.accepted(), 0);
  EXPECT_GT(otherBackend.accepted(), 0);
}

// The top-level settings: a new metrics address and log are taken, a new
// user is not.
TEST_F(Reload, OpensANewLogAndMetricsAddressAndKeepsTheUser) {
  EchoServer backend;
  const int port = freePort();
  const int metrics = freePort();
  const int newMetrics = freePort();
  const std::string metricsKey = R"("metrics":"127.0.0.1:)";
  auto corvex = start(configJson({tunnelJson(port, backend.port())},
                                 metricsKey + std::to_string(metrics) + R"(",)"),
                      {port, metrics});
  EXPECT_NE(httpRequest(metrics, "GET /healthz HTTP/1.0\r\n\r\n").find("200"), std::string::npos);

  dir_.write("corvex.json", configJson({tunnelJson(port, backend.port())},
                                       metricsKey + std::to_string(newMetrics) +
                                           R"(","log":"reloaded.log","user":"nobody-else-here",)"));
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 1, 0, 0, 0), 10s)) << corvex->err();
  EXPECT_NE(corvex->err().find("WARNING: User and group cannot change while running"),
            std::string::npos)
      << corvex->err();
  ASSERT_TRUE(waitForListeners({newMetrics}));
  EXPECT_NE(httpRequest(newMetrics, "GET /healthz HTTP/1.0\r\n\r\n").find("200"),
            std::string::npos);
  EXPECT_EQ(connectLoopback(metrics, 200), -1) << "the old metrics address still answers";
  // The tunnel itself is kept; the connections from now on are logged.
  EXPECT_EQ(echoThrough(port, "logged"), "logged");
  const std::string log = dir_.file("reloaded.log");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readFile(log).find("\"tunnel\":") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(readFile(log).find("\"tunnel\":"), std::string::npos) << readFile(log);
}

// A pass phrase typed at start serves every reload; a key that would need a
// new one holds its tunnel as it runs, and the rest of the file applies.
TEST_F(Reload, PassPhrasesGivenAtStartAreReused) {
  CertFactory factory;
  const CertFiles cert = factory.makeSelfSigned("server", "localhost", {"IP:127.0.0.1"});
  // Read at once: the factory writes every encryption of a key to one file.
  const std::string right =
      readFile(factory.encryptKeyLegacyRefusing(cert, "aes256", "right", {""}));
  const std::string other =
      readFile(factory.encryptKeyLegacyRefusing(cert, "aes256", "other", {"", "right"}));
  dir_.write("server.crt", cert.certPem());
  dir_.write("server.key", right);
  EchoServer first;
  EchoServer second;
  const int tlsPort = freePort();
  const int plainPort = freePort();
  const std::string tls = R"(,"certs":[{"cert":"server.crt","key":"server.key"}])";
  const auto config = [&](int backend) {
    return configJson({tunnelJson(tlsPort, backend, tls), tunnelJson(plainPort, backend)});
  };
  auto corvex = start(config(first.port()), {tlsPort, plainPort}, "right\n");
  ASSERT_EQ(tlsEchoThrough(tlsPort, "started"), "started");

  dir_.write("corvex.json", config(second.port()));
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 0, 2, 0, 0), 10s)) << corvex->err();
  EXPECT_EQ(tlsEchoThrough(tlsPort, "reused"), "reused");
  EXPECT_GE(second.accepted(), 1);

  dir_.write("server.key", other);
  dir_.write("corvex.json", config(first.port()));
  corvex->signal(SIGHUP);
  ASSERT_TRUE(corvex->waitForErr(reloaded(path_, 1, 1, 0, 0), 10s)) << corvex->err();
  const std::string held = "WARNING: Failed to reload certificates of tunnel " +
                           loopbackTunnelName(tlsPort, second.port()) +
                           "; it keeps the current ones.\n";
  EXPECT_NE(corvex->err().find(held), std::string::npos) << corvex->err();
  const int onSecond = second.accepted();
  const int onFirst = first.accepted();
  EXPECT_EQ(tlsEchoThrough(tlsPort, "held"), "held");
  EXPECT_EQ(second.accepted(), onSecond + 1);  // the held tunnel still reaches the second
  EXPECT_EQ(echoThrough(plainPort, "applied"), "applied");
  EXPECT_EQ(first.accepted(), onFirst + 1);
}

}  // namespace
}  // namespace corvex::test
