// Loopback sockets for the load tool: non-blocking connects, listeners, epoll.
#include "load/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace corvex::bench {

namespace {

// Makes the non-blocking loopback sockets that the load loops drive, and wraps epoll for waiting
// on them. A caller starts a connect, registers the descriptor with a tag of its own, waits for
// writability and then asks for the connect's outcome. Listeners bind to port 0 and read back the
// port the kernel chose. Descriptors are handed out as plain integers that the caller closes, and
// all are close-on-exec, so a spawned child can't hold a connection open.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Error systemError(const std::string& action, int err) {
  return Error{action + ": " + std::strerror(err), err};
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int millisUntil(Clock::time_point deadline, int cap) {
  // Rounding up matters: with 0.3 ms left, rounding down would give a timeout of 0 and the caller
  // would spin until the deadline. With 250 ms left and a cap of 100 the result is 100; past the
  // deadline it is 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

Result<int> startConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", errno);
  const sockaddr_in address = loopback(port);
  // EINPROGRESS is the usual answer of a non-blocking connect, not an error.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return systemError("connect", err);
  }
  return fd;
}

int connectError(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  // Reading SO_ERROR also clears it, so a second call would no longer report the same failure.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

Result<Listener> listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", errno);
  const sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return systemError("listen on 127.0.0.1", err);
  }
  return Listener{fd, boundPort(fd)};
}

Result<int> freeLoopbackPort() {
  auto listener = listenLoopback();
  if (!listener) return listener.error();
  ::close(listener->fd);
  // The number was read while the listener was still open; the close only frees the port for
  // another process to bind.
  return listener->port;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raising the soft limit up to the hard one needs no privilege, and child processes inherit it.
  // A failure leaves the old limit in force.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Epoll::Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Epoll::~Epoll() {
  if (fd_ >= 0) ::close(fd_);
}

bool Epoll::add(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Epoll::modify(int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  // EPOLL_CTL_MOD replaces the tag along with the event mask, so it has to be passed again.
  event.data.u64 = tag;
  return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

std::span<epoll_event> Epoll::wait(int timeoutMs) {
  const int count = ::epoll_wait(fd_, events_, std::size(events_), timeoutMs);
  // A failed wait returns -1, which becomes an empty span. The span points into events_, so the
  // next wait() overwrites it.
  return {events_, static_cast<std::size_t>(std::max(count, 0))};
}

}  // namespace corvex::bench
