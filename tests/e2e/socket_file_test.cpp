// Tunnels on socket files, driven through the binary: curl on a listening
// socket file, dials to socket files (plain and TLS), the connection log,
// reload and drain, and what a start finds at the path.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex {
namespace {

using std::chrono::seconds;
using test::exchange;

std::vector<std::string> foreground(const std::string& configPath) {
  return {test::corvexBinary(), "--foreground", "--mono", "--config", configPath};
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string tcpSide(int port, const std::string& more = "") {
  return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + more + "}";
}

std::string unixSide(const std::string& path, const std::string& more = "") {
  return R"({"unix":)" + inQuotes(path) + more + "}";
}

std::string tunnel(const std::string& listen, const std::string& connect) {
  return R"({"listen":)" + listen + R"(,"connect":)" + connect + "}";
}

std::string tunnelName(const std::string& listen, const std::string& connect) {
  return "<" + listen + " -> " + connect + ">";
}

// A tunnel name as the log's JSON writes it: "<" and ">" escaped.
std::string logged(std::string name) {
  for (const auto& [from, to] : {std::pair{"<", "\\u003c"}, std::pair{">", "\\u003e"}}) {
    for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + 6)) {
      name.replace(at, 1, to);
    }
  }
  return inQuotes(name);
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A socket file at `path` with a listener on it while the object lives, or
// none (closed at once: a stale file).
class UnixListener {
 public:
  UnixListener(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd_, 4) != 0)) {
      throw std::runtime_error("cannot bind " + path);
    }
    if (!listening) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

 private:
  int fd_ = -1;
};

// True when a connect to the socket file at `path` is taken.
bool accepts(const std::string& path) {
  const int fd = test::connectUnix(path);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Polls `done` for 10 s at most.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool waitForText(const std::string& path, const std::string& needle) {
  return waitUntil([&] { return test::readFile(path).find(needle) != std::string::npos; });
}

// curl on the listening socket file, through to the program's own metrics
// endpoint: the answer names the tunnel by its path.
TEST(SocketFile, CurlThroughAListeningSocketFileWhichGoesWithTheProcess) {
  test::TempDir dir;
  const std::string socketPath = dir.file("http.sock");
  const int metricsPort = test::freePort();
  const std::string config =
      R"({"metrics":)" + inQuotes(loopback(metricsPort)) + R"(,"tunnels":[)" +
      tunnel(unixSide(socketPath, R"(,"unix-mode":"0660")"), tcpSide(metricsPort)) + "]}";
  test::Process corvex(foreground(dir.write("corvex.json", config)));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  // The tunnels open their listeners after that line.
  ASSERT_TRUE(waitUntil([&] { return accepts(socketPath); })) << corvex.err();
  struct stat file {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0660U);

  const test::RunResult curl = test::run(
      {"curl", "-sS", "--max-time", "10", "--unix-socket", socketPath, "http://x/metrics"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  const std::string name = tunnelName("unix:" + socketPath, loopback(metricsPort));
  EXPECT_NE(curl.out.find("corvex_connections_active{tunnel=\"" + name + "\"} "), std::string::npos)
      << curl.out;

  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(seconds(10)), 0) << corvex.err();
  EXPECT_FALSE(test::fileExists(socketPath));
}

// Two hops in one process, each a tunnel to the other's socket file: plain,
// and TLS over the socket file with the certificate checked as over TCP.
TEST(SocketFile, DialsSocketFilesPlainAndTlsThroughReloadAndDrain) {
  test::TempDir dir;
  test::EchoServer echo;
  test::CertFactory certs;
  const test::CertFiles ca = certs.makeCa("ca");
  const test::CertFiles server = certs.makeSigned(ca, "server", "localhost", {"DNS:localhost"});
  const std::string plainPath = dir.file("plain.sock");
  const std::string tlsPath = dir.file("tls.sock");
  const int plainPort = test::freePort();
  const int tlsPort = test::freePort();
  const std::string serverCerts = R"(,"certs":[{"cert":)" + inQuotes(server.certPath) +
                                  R"(,"key":)" + inQuotes(server.keyPath) + "}]";
  const std::string tlsDial =
      R"(,"tls":true,"server-name":"localhost","ca":[)" + inQuotes(ca.certPath) + "]";
  const std::string config = R"({"log":"corvex.log","drain-timeout":5,"tunnels":[)" +
                             tunnel(unixSide(plainPath), tcpSide(echo.port())) + "," +
                             tunnel(tcpSide(plainPort), unixSide(plainPath)) + "," +
                             tunnel(unixSide(tlsPath, serverCerts), tcpSide(echo.port())) + "," +
                             tunnel(tcpSide(tlsPort), unixSide(tlsPath, tlsDial)) + "]}";
  const std::string logPath = dir.file("corvex.log");
  test::Process corvex(foreground(dir.write("corvex.json", config)));
  ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
  ASSERT_TRUE(waitUntil([&] { return accepts(plainPath) && accepts(tlsPath); })) << corvex.err();

  const std::string payload = test::randomBytes(3 << 20, 7);
  EXPECT_TRUE(exchange(plainPort, payload) == payload);
  EXPECT_TRUE(exchange(tlsPort, payload) == payload);
  // The log names a socket file's peers by their path, or as "unix" when
  // they have none (a client that did not bind).
  const std::string dialled = tunnelName(loopback(plainPort), "unix:" + plainPath);
  const std::string listening = tunnelName("unix:" + plainPath, loopback(echo.port()));
  EXPECT_TRUE(waitForText(logPath, R"("tunnel":)" + logged(dialled) + R"(,"client":"127.0.0.1:)"))
      << test::readFile(logPath);
  EXPECT_TRUE(waitForText(logPath, R"(,"backend":)" + inQuotes("unix:" + plainPath)))
      << test::readFile(logPath);
  EXPECT_TRUE(waitForText(logPath, R"("tunnel":)" + logged(listening) + R"(,"client":"unix",)"))
      << test::readFile(logPath);

  corvex.signal(SIGHUP);
  for (const std::string& name : {tunnelName("unix:" + tlsPath, loopback(echo.port())),
                                  tunnelName(loopback(tlsPort), "unix:" + tlsPath)}) {
    EXPECT_TRUE(corvex.waitForErr("Reloaded certificates of tunnel " + name + ".", seconds(10)))
        << corvex.err();
  }
  EXPECT_EQ(exchange(tlsPort, "after reload"), "after reload");

  // A drain closes the listeners, and their files go with them, while a
  // relay through both hops still runs.
  const int held = test::connectLoopback(plainPort);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(test::sendAll(held, "x"));
  pollfd echoed{held, POLLIN, 0};
  ASSERT_EQ(::poll(&echoed, 1, 10000), 1);
  corvex.signal(SIGTERM);
  EXPECT_TRUE(
      waitUntil([&] { return !test::fileExists(plainPath) && !test::fileExists(tlsPath); }));
  EXPECT_TRUE(corvex.running());
  ::close(held);
  EXPECT_EQ(corvex.wait(seconds(15)), 0) << corvex.err();
}

// What a start finds at the listening path decides whether it may take it.
TEST(SocketFile, StartTakesOnlyAStaleSocketFile) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>(const std::string& path)> prepare;
    std::string mode;
    int status;         // -1: starts and serves
    std::string error;  // with the path for %s
  };
  const auto nothing = [](const std::string&) { return std::shared_ptr<void>(); };
  const Case cases[] = {
      {"a stale socket file",
       [](const std::string& path) { return std::make_shared<UnixListener>(path, false); }, "", -1,
       ""},
      {"a regular file",
       [](const std::string& path) {
         test::writeFile(path, "keep me");
         return std::shared_ptr<void>();
       },
       "", 4,
       "WARNING: Failed to start tunnel: %n.\n         Error: listen unix %s: the path exists "
       "and is not a socket; it is left as it is.\n"},
      {"a live socket file",
       [](const std::string& path) { return std::make_shared<UnixListener>(path, true); }, "", 4,
       "WARNING: Failed to start tunnel: %n.\n         Error: listen unix %s: Address already "
       "in use.\n"},
      {"no file, but a mode that is none", nothing, "0999", 2,
       "ABORTED: Invalid settings of tunnel %n.\n         Error: unix-mode must be octal "
       "permissions from \"0\" to \"0777\", not \"0999\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.file("t.sock");
    const std::shared_ptr<void> held = c.prepare(path);
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const std::string mode = c.mode.empty() ? "" : R"(,"unix-mode":)" + inQuotes(c.mode);
    const std::string config = R"({"tunnels":[)" + tunnel(unixSide(path, mode), tcpSide(1)) + "]}";
    test::Process corvex(foreground(dir.write("corvex.json", config)));
    if (c.status < 0) {
      ASSERT_TRUE(corvex.waitForErr("SUCCESS: Start successfully.\n", seconds(10))) << corvex.err();
      EXPECT_TRUE(waitUntil([&] { return accepts(path); }));
      corvex.signal(SIGTERM);
      EXPECT_EQ(corvex.wait(seconds(10)), 0);
      EXPECT_FALSE(test::fileExists(path));
      continue;
    }
    ASSERT_EQ(corvex.wait(seconds(10)), c.status) << corvex.err();
    std::string error = c.error;
    error.replace(error.find("%n"), 2, tunnelName("unix:" + path, "127.0.0.1:1"));
    if (const auto at = error.find("%s"); at != std::string::npos) error.replace(at, 2, path);
    EXPECT_NE(corvex.err().find(error), std::string::npos) << corvex.err();
    // Whatever was there is left as it was.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(test::readFile(path), "keep me");
      }
    }
  }
}

}  // namespace
}  // namespace corvex
