// Loopback helpers for tests: free ports and a threaded echo backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvex::test {

/// A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral
/// range and never handed out twice by one process.
int freePort();

/// Connects to 127.0.0.1:port; -1 on failure. Waits at most `timeoutMs`
/// for the listener to appear.
int connectLoopback(int port, int timeoutMs = 5000);

/// The two ends of one new loopback TCP connection: the accepted end first.
/// Throws when the connection cannot be made.
std::pair<int, int> loopbackPair();

/// An integer socket option of `fd`; -1 when it cannot be read.
int socketOption(int fd, int level, int name);

/// Sends all bytes; false on error.
bool sendAll(int fd, const std::string& data);
/// Reads until end of stream, an error, or `timeoutMs` without data.
std::string readAll(int fd, int timeoutMs = 10000);

/// `size` pseudo-random bytes from `seed`, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed);

/// Sends `payload` to 127.0.0.1:port from a second thread, half-closes, and
/// returns all that comes back before the end of stream (or 10 s without
/// data); "<no connection>" when the port does not answer.
std::string exchange(int port, const std::string& payload);

/// A socket listening on 127.0.0.1 at a port the system picked, stored in
/// `port`; throws std::runtime_error naming `who` when that fails.
int listenOnLoopback(int& port, const char* who);

/// Accepts on `listenFd` until `stop` is set, handing every accepted
/// connection to `take`; looks at `stop` at least every 100 ms.
void acceptUntil(int listenFd, const std::atomic<bool>& stop, const std::function<void(int)>& take);

/// A connection to the socket file at `path`; -1 when none is taken.
int connectUnix(const std::string& path);

/// The local port of the IPv4 socket `fd`.
int localPort(int fd);

/// Waits, at most 10 s each, until every one of `ports` on 127.0.0.1 accepts
/// connections (a tunnel's listener opens after the start is reported); the
/// probes close at once. False when one never does.
bool waitForListeners(const std::vector<int>& ports);

/// Sends one HTTP request (or any raw bytes) to 127.0.0.1:port and returns
/// the whole answer; "" when the port does not answer within 5 s.
std::string httpRequest(int port, const std::string& request);

/// The display name of a tunnel from 127.0.0.1:listenPort to 127.0.0.1:connectPort.
std::string loopbackTunnelName(int listenPort, int connectPort);

/// An echo server on 127.0.0.1 that runs in a thread of the test process:
/// every connection gets back what it sends, and the server half-closes its
/// side once the client has half-closed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace corvex::test
