// Listening sockets handed over: by a service manager at start, and by the
// running process to a new copy of itself on SIGUSR2, with the service
// manager told through its notify socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

std::string tunnelJson(int listenPort, int connectPort, const std::string& listenExtra = "") {
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) + listenExtra +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) + "}}";
}

std::string configJson(const std::string& tunnels, const std::string& top = "") {
  return R"({"tunnels":[)" + tunnels + "]" + top + "}";
}

// The service manager's side of the notify socket: a datagram socket at a
// path in the test's directory.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
    }
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  /// The next datagram; "<none>" after 10 s without one.
  std::string next() const {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<none>" : std::string(buffer, n);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// One connection attempt, no retry: a refused or reset one counts as lost.
// True when `payload` came back whole.
bool echoOnce(int port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (ok) ok = sendAll(fd, payload) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) ok = readAll(fd, 5000) == payload;
  ::close(fd);
  return ok;
}

// Connections one after another from a thread, until stopped or bounded
// by count and time; counts the lost ones.
class ConnectionLoop {
 public:
  explicit ConnectionLoop(int port)
      : thread_([this, port] {
          const auto end = Clock::now() + 60s;
          for (unsigned i = 0; !stop_ && i < 20000 && Clock::now() < end; ++i) {
            (echoOnce(port, randomBytes(64, i)) ? done_ : lost_)++;
          }
        }) {}
  ~ConnectionLoop() { stop(); }
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  /// Waits until `count` more connections have been made, at most 20 s.
  void waitFor(int count) const {
    const int until = done_ + lost_ + count;
    const auto end = Clock::now() + 20s;
    while (done_ + lost_ < until && Clock::now() < end && !stop_) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int done() const { return done_; }
  int lost() const { return lost_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Asks `pid` for an upgrade until it begins one. The listeners a test can see
// open before every worker's socket of a tunnel is, and an upgrade asked for
// before the tunnels settle is refused; users signal again, so does this,
// for at most 20 s. True once `log` shows the upgrade done.
bool upgradeOnceSettled(pid_t pid, const Process& log) {
  static const std::string kStarting[] = {
      "Failed to upgrade: the run is starting, draining or upgrading already.",
      "Failed to upgrade: tunnels a reload opened are still starting."};
  const auto refusals = [&log] {
    const std::string err = log.err();
    return occurrences(err, kStarting[0]) + occurrences(err, kStarting[1]);
  };
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    const std::size_t before = refusals();
    ::kill(pid, SIGUSR2);
    while (refusals() == before && Clock::now() < end) {
      if (log.err().find("SUCCESS: Upgraded: process ") != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Makes this test process adopt the orphans of its children, so that a copy
// started by a corvex that ended can be reaped and waited for here.
void adoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// A process this test did not start but adopted: ended by its id.
class Adopted {
 public:
  explicit Adopted(pid_t pid) : pid_(pid) {}
  ~Adopted() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
  }
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;

  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!status_ && Clock::now() < end) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// The process id in "Upgraded: process N serves ..."; -1 when absent.
pid_t upgradedTo(const std::string& err) {
  const std::string marker = "Upgraded: process ";
  const auto at = err.find(marker);
  return at == std::string::npos ? -1 : std::stoi(err.substr(at + marker.size()));
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  return args;
}

// The environment `pid` was started with.
std::vector<std::string> environmentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::vector<std::string> foreground(const std::string& config) {
  return {corvexBinary(), "--foreground", "--mono", "--config", config};
}

std::string reloaded(const std::string& path, int kept, int opened, int closed) {
  return "SUCCESS: Reloaded configuration file " + path + ": " + std::to_string(kept) +
         " tunnels kept, 0 changed, " + std::to_string(opened) + " opened, " +
         std::to_string(closed) + " closed.\n";
}

bool contains(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// The names of the sockets an environment hands over (LISTEN_FDNAMES), in
// descriptor order.
std::vector<std::string> listenNames(const std::vector<std::string>& environment) {
  const std::string prefix = "LISTEN_FDNAMES=";
  std::vector<std::string> names;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    std::istringstream list(entry.substr(prefix.size()));
    for (std::string name; std::getline(list, name, ':');) names.push_back(name);
  }
  return names;
}

TEST(SocketActivation, ServesOnTheHandedOverSocketAndClosesTheOthers) {
  EchoServer echo;
  TempDir dir;
  int port = 0;
  int stalePort = 0;
  // Moved above 3 and 4 first, so that the redirections below overwrite
  // none of them.
  const auto movedUp = [](int fd) {
    const int moved = ::fcntl(fd, F_DUPFD, 100);
    ::close(fd);
    return moved;
  };
  const int listener = movedUp(listenOnLoopback(port, "handed-over listener"));
  const int stale = movedUp(listenOnLoopback(stalePort, "stale listener"));
  const std::string config = dir.write("corvex.json", configJson(tunnelJson(port, echo.port())));
  // The service manager's form: descriptors from 3, LISTEN_PID the new
  // process's own id (the shell's, which exec keeps). bash, since dash
  // takes only one-digit descriptors in redirections.
  const std::string a = std::to_string(listener);
  const std::string b = std::to_string(stale);
  const std::string script =
      "export LISTEN_PID=$$ LISTEN_FDS=2 LISTEN_FDNAMES=web:stale; exec \"$0\" --foreground "
      "--mono --config \"$1\" 3<&" +
      a + " 4<&" + b + " " + a + "<&- " + b + "<&-";
  Process corvex({"bash", "-c", script, corvexBinary(), config});
  // The ports stay taken by the process's copies alone.
  ::close(listener);
  ::close(stale);
  ASSERT_TRUE(corvex.waitForErr("Closed handed-over socket", 10s)) << corvex.err();
  EXPECT_EQ(exchange(port, "through the handed-over socket"), "through the handed-over socket");
  EXPECT_NE(corvex.err().find("WARNING: Closed handed-over socket 127.0.0.1:" +
                              std::to_string(stalePort) + " (stale): no tunnel listens there.\n"),
            std::string::npos)
      << corvex.err();
  EXPECT_EQ(corvex.err().find("Failed to start tunnel"), std::string::npos) << corvex.err();
  // The one not taken is closed: nobody listens on its port any more.
  EXPECT_FALSE(echoOnce(stalePort, "x"));
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
}

// systemd's own tool for socket activation opens the sockets, waits for the
// first client and then runs corvex in its place with them.
TEST(SocketActivation, TakesTheSocketsOfSystemdsActivationTool) {
  const std::string tool = "/usr/bin/systemd-socket-activate";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  EchoServer echo;
  TempDir dir;
  const int port = freePort();
  const std::string socketFile = dir.file("other.sock");
  const std::string config = dir.write("corvex.json", configJson(tunnelJson(port, echo.port())));
  Process corvex({tool, "-l", "127.0.0.1:" + std::to_string(port), "-l", socketFile,
                  "--fdname=web:other", corvexBinary(), "--foreground", "--mono", "--config",
                  config});
  ASSERT_TRUE(corvex.waitForErr(socketFile + " as 4.", 10s)) << corvex.err();
  // The first client starts corvex and is its first relay.
  EXPECT_EQ(exchange(port, "the first client"), "the first client");
  ASSERT_TRUE(corvex.waitForErr(
      "WARNING: Closed handed-over socket " + socketFile + " (other): no tunnel listens there.\n",
      10s))
      << corvex.err();
  EXPECT_EQ(exchange(port, "the next client"), "the next client");
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0) << corvex.err();
  EXPECT_TRUE(fileExists(socketFile));  // the service manager's, not corvex's
}

TEST(Upgrade, UnderALoopOfConnectionsNoneIsRefusedAndTheNewProcessServes) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const int port = freePort();
  const int metricsPort = freePort();
  const std::string config = dir.write(
      "corvex.json",
      configJson(tunnelJson(port, echo.port()), R"(,"drain-timeout":20,"metrics":"127.0.0.1:)" +
                                                    std::to_string(metricsPort) + "\""));
  NotifySocket notify(dir.file("notify"));
  RunOptions options;
  options.setEnv["NOTIFY_SOCKET"] = notify.path();
  Process corvex(foreground(config), options);
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", 10s)) << corvex.err();
  EXPECT_EQ(notify.next(), "READY=1");

  // A relay open across the upgrade: the old process keeps it until it ends.
  const int live = connectLoopback(port);
  ASSERT_GE(live, 0);
  ASSERT_TRUE(sendAll(live, "before"));
  char got[16] = {};
  ASSERT_EQ(::recv(live, got, 6, MSG_WAITALL), 6);

  ConnectionLoop loop(port);
  loop.waitFor(100);
  corvex.signal(SIGUSR2);
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Upgraded: process ", 20s)) << corvex.err();
  const pid_t copy = upgradedTo(corvex.err());
  ASSERT_GT(copy, 0);
  Adopted adopted(copy);
  EXPECT_EQ(notify.next(), "RELOADING=1");
  EXPECT_EQ(notify.next(), "MAINPID=" + std::to_string(copy) + "\nREADY=1");
  loop.waitFor(100);

  // Draining: the old process still relays what it had, and ends after it.
  EXPECT_TRUE(corvex.running());
  ASSERT_TRUE(sendAll(live, "after"));
  ASSERT_EQ(::recv(live, got, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "after");
  ::close(live);
  EXPECT_EQ(corvex.wait(10s), 0) << corvex.err();
  loop.waitFor(100);
  loop.stop();
  EXPECT_EQ(loop.lost(), 0) << "of " << loop.done() + loop.lost();

  EXPECT_EQ(exchange(port, "through the new process"), "through the new process");
  // The metrics endpoint's socket went over too: the copy could not bind it.
  const std::string health = httpRequest(metricsPort, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_EQ(corvex.err().find("Failed to start metrics endpoint"), std::string::npos);
  EXPECT_EQ(commandLineOf(copy), foreground(config));
  // Its listeners from descriptor 3 in the order they opened (the metrics
  // endpoint's first, then the tunnel's: one socket, or one per worker),
  // each named; the pipe after them.
  const std::string name =
      "<127.0.0.1_" + std::to_string(port) + " -> 127.0.0.1_" + std::to_string(echo.port()) + ">";
  const auto environment = environmentOf(copy);
  const std::vector<std::string> names = listenNames(environment);
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names.front(), "metrics");
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_EQ(names[i], name);
  for (const std::string& entry :
       {"LISTEN_PID=" + std::to_string(copy), "LISTEN_FDS=" + std::to_string(names.size()),
        "CORVEX_READY_FD=" + std::to_string(3 + names.size()), std::string("CORVEX_OWNED_FDS="),
        "NOTIFY_SOCKET=" + notify.path()}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end()) << entry;
  }
  ::kill(copy, SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(adopted.wait(10s), 0);
}

// The socket file passes to the copy with its socket: the old process leaves
// it, and the copy removes it at its end.
TEST(Upgrade, ASocketFilePassesToTheCopy) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const std::string socketPath = dir.file("web.sock");
  const std::string config =
      dir.write("corvex.json", configJson(R"({"listen":{"unix":")" + socketPath +
                                          R"("},"connect":{"address":"127.0.0.1","port":)" +
                                          std::to_string(echo.port()) + "}}"));
  // READY=1 comes once the listeners are open, unlike the start line.
  NotifySocket notify(dir.file("notify"));
  RunOptions options;
  options.setEnv["NOTIFY_SOCKET"] = notify.path();
  Process corvex(foreground(config), options);
  ASSERT_EQ(notify.next(), "READY=1") << corvex.err();
  const auto throughFile = [&socketPath](const std::string& payload) {
    const int fd = connectUnix(socketPath);
    if (fd < 0) return std::string("<no connection>");
    sendAll(fd, payload);
    ::shutdown(fd, SHUT_WR);
    std::string back = readAll(fd, 5000);
    ::close(fd);
    return back;
  };
  ASSERT_EQ(throughFile("first"), "first");
  corvex.signal(SIGUSR2);
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Upgraded: process ", 20s)) << corvex.err();
  Adopted adopted(upgradedTo(corvex.err()));
  EXPECT_EQ(corvex.wait(10s), 0) << corvex.err();
  EXPECT_TRUE(fileExists(socketPath));
  EXPECT_EQ(throughFile("through the copy"), "through the copy");
  ::kill(upgradedTo(corvex.err()), SIGTERM);
  EXPECT_EQ(adopted.wait(10s), 0);
  EXPECT_FALSE(fileExists(socketPath));
}

struct BrokenCopy {
  const char* label;
  std::function<void(CertFactory&, const std::string& config, int port, int backend)> breakIt;
  std::string reason;  // part of the warning's error line
};

TEST(Upgrade, ACopyThatFailsItsStartLeavesTheOldOneServing) {
  const std::vector<BrokenCopy> cases = {
      {"invalid file",
       [](CertFactory&, const std::string& config, int, int) { writeFile(config, "{\"tun"); },
       "ended with status 3: Failed to read configuration file: "},
      {"key that needs a pass phrase",
       [](CertFactory& certs, const std::string& config, int port, int backend) {
         const CertFiles server = certs.makeSelfSigned("server", "localhost", {"DNS:localhost"});
         const std::string key = certs.encryptKeyLegacy(server, "aes128", "secret");
         writeFile(config, configJson(tunnelJson(port, backend,
                                                 R"(,"certs":[{"cert":")" + server.certPath +
                                                     R"(","key":")" + key + R"("}])")));
       },
       "ended with status 2: "},
  };
  for (const BrokenCopy& c : cases) {
    SCOPED_TRACE(c.label);
    EchoServer echo;
    TempDir dir;
    const int port = freePort();
    const std::string config = dir.write("corvex.json", configJson(tunnelJson(port, echo.port())));
    NotifySocket notify(dir.file("notify"));
    RunOptions options;
    options.setEnv["NOTIFY_SOCKET"] = notify.path();
    Process corvex(foreground(config), options);
    ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", 10s)) << corvex.err();
    EXPECT_EQ(notify.next(), "READY=1");
    CertFactory certs;
    c.breakIt(certs, config, port, echo.port());
    corvex.signal(SIGUSR2);
    ASSERT_TRUE(corvex.waitForErr("WARNING: Failed to upgrade; this process keeps serving.\n", 20s))
        << corvex.err();
    const std::string err = corvex.err();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_EQ(exchange(port, "still the old process"), "still the old process");
    corvex.signal(SIGTERM);
    EXPECT_EQ(corvex.wait(10s), 0);
  }
}

TEST(Upgrade, TheBackgroundChildHandsOverAFreshFileOfItsConfiguration) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const std::string tmp = dir.file("tmp");
  std::filesystem::create_directory(tmp);
  const int port = freePort();
  const std::string config = dir.write("corvex.json", configJson(tunnelJson(port, echo.port())));
  RunOptions options;
  options.setEnv["TMPDIR"] = tmp;
  Process launcher({corvexBinary(), "--config", config, "--mono", "--show-pid"}, options);
  ASSERT_EQ(launcher.wait(20s), 0) << launcher.err();
  ASSERT_TRUE(launcher.waitForOut("Corvex PID: ", 10s)) << launcher.out();
  ASSERT_TRUE(launcher.waitForErr("SUCCESS: Start successfully.", 10s)) << launcher.err();
  const std::string out = launcher.out();
  Adopted child(std::stoi(out.substr(out.find("Corvex PID: ") + 12)));
  const pid_t childPid = std::stoi(out.substr(out.find("Corvex PID: ") + 12));
  // The file the child started on is gone; the configuration is not read again.
  writeFile(config, "{\"tun");
  ASSERT_TRUE(waitForListeners({port}));
  ASSERT_TRUE(upgradeOnceSettled(childPid, launcher)) << launcher.err();
  const pid_t copy = upgradedTo(launcher.err());
  ASSERT_GT(copy, 0);
  Adopted adopted(copy);
  EXPECT_EQ(child.wait(10s), 0);
  const auto args = commandLineOf(copy);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[1], "--daemon");
  EXPECT_TRUE(args[3].starts_with(tmp + "/corvex-")) << args[3];
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // the copy removed its file
  EXPECT_EQ(exchange(port, "through the copy"), "through the copy");
  ::kill(copy, SIGTERM);
  EXPECT_EQ(adopted.wait(10s), 0);
}

// The ticket keys reach the background child's copy in memory too: its
// sessions resume on the copy after the key file is gone.
TEST(Upgrade, TheBackgroundChildHandsItsTicketKeysToTheCopyInMemory) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const std::string tmp = dir.file("tmp");
  std::filesystem::create_directory(tmp);
  CertFactory certs;
  const CertFiles server = certs.makeSelfSigned("server", "localhost", {"IP:127.0.0.1"});
  const std::string keys =
      dir.write("tickets.keys", openssl({"base64", "-A"}, openssl({"rand", "80"})) + "\n");
  const int port = freePort();
  const std::string config = dir.write(
      "corvex.json",
      configJson(tunnelJson(port, echo.port(),
                            R"(,"certs":[{"cert":")" + server.certPath + R"(","key":")" +
                                server.keyPath + R"("}],"ticket-keys":")" + keys + "\"")));
  RunOptions options;
  options.setEnv["TMPDIR"] = tmp;
  Process launcher({corvexBinary(), "--config", config, "--mono", "--show-pid"}, options);
  ASSERT_EQ(launcher.wait(20s), 0) << launcher.err();
  ASSERT_TRUE(launcher.waitForOut("Corvex PID: ", 10s)) << launcher.out();
  const std::string out = launcher.out();
  const pid_t childPid = std::stoi(out.substr(out.find("Corvex PID: ") + 12));
  Adopted child(childPid);
  ASSERT_TRUE(waitForListeners({port})) << launcher.err();
  const std::string session = dir.file("session");
  ASSERT_EQ(resumption(port, "-sess_out", session), "New");
  std::filesystem::remove(keys);
  ASSERT_TRUE(upgradeOnceSettled(childPid, launcher)) << launcher.err();
  Adopted adopted(upgradedTo(launcher.err()));
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(resumption(port, "-sess_in", session), "Reused");
  ::kill(upgradedTo(launcher.err()), SIGTERM);
  EXPECT_EQ(adopted.wait(10s), 0);
}

// A reload changed the tunnels before the upgrade: the background child's
// copy gets the sockets of the tunnels running then and their configuration,
// and reloads from the launcher's file in turn.
TEST(Upgrade, AfterAReloadTheBackgroundCopyServesTheReloadedTunnelsAndReloadsItself) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const int kept = freePort(), removed = freePort(), added = freePort(), later = freePort();
  const auto tunnels = [&](std::vector<int> ports) {
    std::string joined;
    for (int port : ports) joined += (joined.empty() ? "" : ",") + tunnelJson(port, echo.port());
    return configJson(joined);
  };
  const std::string config = dir.write("corvex.json", tunnels({kept, removed}));
  Process launcher({corvexBinary(), "--config", config, "--mono", "--show-pid"});
  ASSERT_EQ(launcher.wait(20s), 0) << launcher.err();
  ASSERT_TRUE(launcher.waitForOut("Corvex PID: ", 10s)) << launcher.out();
  const std::string out = launcher.out();
  const pid_t childPid = std::stoi(out.substr(out.find("Corvex PID: ") + 12));
  Adopted child(childPid);
  ASSERT_TRUE(waitForListeners({kept, removed}));

  writeFile(config, tunnels({kept, added}));
  ::kill(childPid, SIGHUP);
  ASSERT_TRUE(launcher.waitForErr(reloaded(config, 1, 1, 1), 10s)) << launcher.err();
  ASSERT_TRUE(waitForListeners({added}));
  ASSERT_TRUE(upgradeOnceSettled(childPid, launcher)) << launcher.err();
  const pid_t copy = upgradedTo(launcher.err());
  ASSERT_GT(copy, 0);
  Adopted adopted(copy);
  EXPECT_EQ(child.wait(10s), 0) << launcher.err();
  const auto environment = environmentOf(copy);
  // The sockets of the kept and the added tunnel, as many of each.
  const std::vector<std::string> names = listenNames(environment);
  const auto named = [&](int port) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(),
                                               "<127.0.0.1_" + std::to_string(port) +
                                                   " -> 127.0.0.1_" + std::to_string(echo.port()) +
                                                   ">"));
  };
  EXPECT_GE(named(kept), 1U);
  EXPECT_EQ(named(added), named(kept));
  EXPECT_EQ(names.size(), 2 * named(kept));
  EXPECT_TRUE(contains(environment, "LISTEN_FDS=" + std::to_string(names.size())));
  EXPECT_TRUE(contains(environment, "CORVEX_CONFIG_FILE=" + config));
  EXPECT_EQ(exchange(kept, "kept"), "kept");
  EXPECT_EQ(exchange(added, "added"), "added");
  EXPECT_LT(connectLoopback(removed, 1000), 0);
  EXPECT_EQ(launcher.err().find("Failed to start tunnel"), std::string::npos) << launcher.err();

  writeFile(config, tunnels({kept, added, later}));
  ::kill(copy, SIGHUP);
  ASSERT_TRUE(launcher.waitForErr(reloaded(config, 2, 1, 0), 10s)) << launcher.err();
  ASSERT_TRUE(waitForListeners({later}));
  EXPECT_EQ(exchange(later, "later"), "later");
  ::kill(copy, SIGTERM);
  EXPECT_EQ(adopted.wait(10s), 0);
}

// The copy of a foreground run reads the configuration file again; while
// it does, a reload of the old process is refused, and neither blocks. The
// service manager hears of the reload before, of the upgrade, and of
// nothing for the refused reload.
TEST(Upgrade, AReloadWhileTheCopyStartsIsRefused) {
  adoptOrphans();
  EchoServer echo;
  TempDir dir;
  const int port = freePort();
  const std::string text = configJson(tunnelJson(port, echo.port()));
  const std::string config = dir.write("corvex.json", text);
  NotifySocket notify(dir.file("notify"));
  RunOptions options;
  options.setEnv["NOTIFY_SOCKET"] = notify.path();
  Process corvex(foreground(config), options);
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", 10s)) << corvex.err();
  EXPECT_EQ(notify.next(), "READY=1");
  corvex.signal(SIGHUP);
  ASSERT_TRUE(corvex.waitForErr(reloaded(config, 1, 0, 0), 10s)) << corvex.err();
  EXPECT_EQ(notify.next(), "RELOADING=1");
  EXPECT_EQ(notify.next(), "READY=1");
  // The copy waits on a pipe in place of the file until the test writes it.
  std::filesystem::remove(config);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  corvex.signal(SIGUSR2);
  int writer = -1;
  for (const auto end = Clock::now() + 10s; writer < 0 && Clock::now() < end;) {
    writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(writer, 0) << "the copy never opened its configuration file";
  corvex.signal(SIGHUP);
  EXPECT_TRUE(
      corvex.waitForErr("WARNING: Failed to reload: an upgrade is running; nothing changed.", 10s))
      << corvex.err();
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Upgraded: process ", 20s)) << corvex.err();
  const pid_t copy = upgradedTo(corvex.err());
  ASSERT_GT(copy, 0);
  Adopted adopted(copy);
  EXPECT_EQ(notify.next(), "RELOADING=1");
  EXPECT_EQ(notify.next(), "MAINPID=" + std::to_string(copy) + "\nREADY=1");
  EXPECT_EQ(corvex.wait(10s), 0) << corvex.err();
  EXPECT_EQ(exchange(port, "through the copy"), "through the copy");
  ::kill(copy, SIGTERM);
  EXPECT_EQ(adopted.wait(10s), 0);
}

}  // namespace
}  // namespace corvex::test
