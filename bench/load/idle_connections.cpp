// Idle connections held open through the tunnel, to weigh what each one costs.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "load/sockets.hpp"
#include "load/traffic.hpp"

namespace corvex::bench {

namespace {

// Connects started but not yet through their round trip; a few hundred at
// a time stay well inside the listener's backlog.
constexpr int kInFlight = 200;

enum class Stage { Connecting, AwaitingEcho, Held, Failed };

struct Opening {
  int fd = -1;
  Stage stage = Stage::Connecting;
};

// One step of a connection's way to Held: the connect finished, so send one
// byte; or the byte came back.
Stage advance(Opening& opening, Epoll& epoll, std::uint64_t tag) {
  if (opening.stage == Stage::Connecting) {
    const char byte = 'x';
    if (connectError(opening.fd) != 0 || ::send(opening.fd, &byte, 1, MSG_NOSIGNAL) != 1) {
      return Stage::Failed;
    }
    return epoll.modify(opening.fd, EPOLLIN, tag) ? Stage::AwaitingEcho : Stage::Failed;
  }
  char byte = 0;
  const ssize_t n = ::read(opening.fd, &byte, 1);
  if (n < 0 && errno == EAGAIN) return Stage::AwaitingEcho;
  return n == 1 && byte == 'x' ? Stage::Held : Stage::Failed;
}

}  // namespace

IdleConnections IdleConnections::open(int port, int count, std::chrono::milliseconds limit) {
  IdleConnections idle;
  Epoll epoll;
  std::vector<Opening> openings(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::size_t next = 0;
  int inFlight = 0;
  auto fail = [&](Opening& opening) {
    if (opening.fd >= 0) ::close(opening.fd);
    opening.fd = -1;
    opening.stage = Stage::Failed;
    ++idle.failed_;
  };
  while ((next < openings.size() || inFlight > 0) && Clock::now() < deadline) {
    for (; next < openings.size() && inFlight < kInFlight; ++next) {
      auto fd = startConnect(port);
      if (!fd) {
        fail(openings[next]);
        continue;
      }
      openings[next].fd = *fd;
      if (!epoll.add(*fd, EPOLLOUT, next)) {
        fail(openings[next]);
        continue;
      }
      ++inFlight;
    }
    for (const epoll_event& event : epoll.wait(millisUntil(deadline, 100))) {
      Opening& opening = openings[event.data.u64];
      opening.stage = advance(opening, epoll, event.data.u64);
      if (opening.stage == Stage::AwaitingEcho) continue;
      --inFlight;
      if (opening.stage == Stage::Failed) {
        fail(opening);
        continue;
      }
      epoll.modify(opening.fd, 0, event.data.u64);  // held: no more events wanted
      idle.fds_.push_back(opening.fd);
    }
  }
  for (std::size_t i = 0; i < next; ++i) {
    const Stage stage = openings[i].stage;
    if (stage == Stage::Connecting || stage == Stage::AwaitingEcho) fail(openings[i]);
  }
  // Those never started within the limit count as failed too.
  idle.failed_ += static_cast<int>(openings.size() - next);
  idle.setupSeconds_ = secondsBetween(start, Clock::now());
  return idle;
}

IdleConnections::~IdleConnections() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace corvex::bench
