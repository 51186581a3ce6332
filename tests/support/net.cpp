// Loopback helpers for tests: free ports and a threaded echo backend.
#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace corvex::test {

namespace {

// Gives tests their TCP and Unix socket plumbing on the local machine: choosing ports, connecting,
// moving raw bytes, and an echo server that lives in threads of the test process. The connecting
// and listening helpers return descriptors that the caller must close, while exchange and
// httpRequest open and close their own. EchoServer passes its listening socket to acceptUntil,
// which calls back for an accepted connection, and the callback starts a worker thread for it. The
// accept loop and the workers watch the same stop_ flag, which the destructor sets before it joins
// them.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Asks the kernel for the port, which is the way to learn it after a bind to port 0. If
// getsockname fails, the zeroed address stays and the result is 0.
int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Ports handed out below the kernel's ephemeral range (32768 and up by
// default), so that an outgoing connection of a test running in parallel
// cannot take the port between this check and the listen.
constexpr int kFirstTestPort = 20000;
// The distribution in freePort includes both ends, so 32767 - 20000 + 1 = 12768 ports can be
// drawn.
constexpr int kLastTestPort = 32767;

// Tries a real bind and closes the socket again without listening, so the port is free for the
// caller. Without SO_REUSEADDR, a port with old connections in TIME_WAIT counts as taken. A failed
// socket() also gives false, because bind on -1 fails.
bool canBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  static std::set<int> issued;  // never the same port twice in one test process
  std::uniform_int_distribution<int> pick(kFirstTestPort, kLastTestPort);
  // Guards the engine as well as the set, since drawing a number changes the engine's state.
  const std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(engine);
    // A port enters the set only after a successful bind, so one that was busy now may be drawn
    // again later.
    if (!issued.contains(port) && canBind(port)) {
      issued.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free test port between 20000 and 32767");
}

int connectLoopback(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each try needs a new socket, because the state of a socket after a failed connect is
    // unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    // Checked after the attempt, so even a timeout of 0 makes one try.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<int, int> loopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick; getsockname below then writes the real port into addr for the
  // connect.
  sockaddr_in addr = loopback(0);
  socklen_t length = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("cannot listen on the loopback");
  }
  const int connected = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can make both ends: the kernel completes the handshake into the listen backlog, so
  // this blocking connect returns before accept is called.
  if (::connect(connected, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(connected);
    ::close(listener);
    throw std::runtime_error("cannot connect on the loopback");
  }
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (accepted < 0) {
    ::close(connected);
    throw std::runtime_error("cannot accept on the loopback");
  }
  return {accepted, connected};
}

int socketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. send may take only part of the data, so done moves by n.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAll(int fd, int timeoutMs) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit starts again for each chunk, so it bounds silence and not the total time.
    if (::poll(&p, 1, timeoutMs) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream (0) and an error both return what has arrived so far; the caller cannot tell
    // them apart.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  // The C++ standard fixes the output of mt19937, so a seed gives the same bytes with any standard
  // library; the cast keeps the low 8 bits of each number.
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

std::string exchange(int port, const std::string& payload) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "<no connection>";
  // Sending and reading must overlap: with a payload larger than the socket buffers, an echoing
  // peer would stop reading while its own replies wait unread, and a single thread would hang in
  // sendAll.
  std::thread sender([&] {
    sendAll(fd, payload);
    ::shutdown(fd, SHUT_WR);
  });
  std::string received = readAll(fd, 10000);
  ::shutdown(fd, SHUT_RDWR);  // unblocks the sender if the relay stalled
  // Joined before the close, so the sender never works on a closed or reused descriptor number.
  sender.join();
  ::close(fd);
  return received;
}

EchoServer::EchoServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("echo server cannot listen");
  }
  port_ = boundPort(listenFd_);
  // Started last, so serve() finds the listening socket ready.
  thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  // Set before the shutdown wakes the accept loop, so that the loop sees the flag and ends.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  // The accept thread, which alone adds workers, has been joined, so the vector no longer changes.
  // An idle worker notices stop_ within 200 ms.
  for (auto& w : workers_) w.join();
}

void EchoServer::serve() {
  acceptUntil(listenFd_, stop_, [this](int fd) {
    ++accepted_;
    workers_.emplace_back([this, fd] {
      char buf[65536];
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        const int ready = ::poll(&q, 1, 200);
        // Tested before the poll result, so a connection that keeps sending cannot hold up the
        // destructor.
        if (stop_) break;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!sendAll(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  });
}

int localPort(int fd) { return boundPort(fd); }

int listenOnLoopback(int& port, const char* who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + " cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

void acceptUntil(int listenFd, const std::atomic<bool>& stop,
                 const std::function<void(int)>& take) {
  while (!stop) {
    pollfd p{listenFd, POLLIN, 0};
    // A time-out or a poll error leads back to the test of stop. take runs on this same thread, so
    // a slow one delays the next accept.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd >= 0) take(fd);
  }
}

int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Using >= keeps room for the terminating NUL that memcpy copies too: with the 108-byte sun_path
  // of Linux, the longest path is 107 bytes.
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitForListeners(const std::vector<int>& ports) {
  for (const int port : ports) {
    const int fd = connectLoopback(port, 10000);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

std::string httpRequest(int port, const std::string& request) {
  const int fd = connectLoopback(port, 5000);
  if (fd < 0) return "";
  // The sending side stays open, so readAll ends when the server closes or after 5 s of silence. A
  // failed send shows up as a short or empty answer.
  sendAll(fd, request);
  std::string answer = readAll(fd, 5000);
  ::close(fd);
  return answer;
}

std::string loopbackTunnelName(int listenPort, int connectPort) {
  return "<127.0.0.1:" + std::to_string(listenPort) +
         " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
}

}  // namespace corvex::test
