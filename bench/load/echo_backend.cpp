// The backend the load tool runs itself: an epoll echo server on loopback.
#include "load/echo_backend.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

#include "load/pattern.hpp"
#include "load/sockets.hpp"

namespace corvex::bench {

namespace {

// One thread echoes for all connections, driven by an epoll set that holds the listener, an
// eventfd and the accepted sockets. The 64-bit tag of an event names its source: one of two
// reserved values, or else the descriptor itself. A connection either reads, with EPOLLIN watched
// and no entry in pending_, or drains, with EPOLLOUT watched and its unsent bytes in pending_. The
// destructor wakes the thread through the eventfd and joins it before the descriptors they share
// are closed.
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
// Descriptors are non-negative ints, so as tags they stay at or below 2147483647 and cannot meet
// either reserved value.
constexpr std::uint64_t kWakeTag = kListenTag - 1;

// Bytes the peer has not taken yet; only a connection whose peer is slow
// holds any.
struct Pending {
  std::string bytes;
  std::size_t offset = 0;
};

class EchoLoop {
 public:
  EchoLoop(Epoll& epoll, std::atomic<std::uint64_t>& accepted)
      : epoll_(epoll), accepted_(accepted), buffer_(kChunk) {}
  ~EchoLoop() {
    for (const auto& entry : pending_) ::close(entry.first);
    for (int fd : open_) ::close(fd);
  }

  void acceptAll(int listenFd) {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors until some close
      if (!epoll_.add(fd, EPOLLIN, static_cast<std::uint64_t>(fd))) {
        ::close(fd);
        continue;
      }
      open_.push_back(fd);
      ++accepted_;
    }
  }

  void handle(int fd, std::uint32_t events) {
    const auto waiting = pending_.find(fd);
    if (waiting != pending_.end()) {
      // EPOLLERR and EPOLLHUP arrive even when not asked for; the send in flush() then meets the
      // error and closes the connection.
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) flush(fd, waiting->second);
      return;
    }
    echo(fd);
  }

 private:
  void echo(int fd) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {  // the client's end with everything echoed, or an error
        closeConnection(fd);
        return;
      }
      const ssize_t sent = ::send(fd, buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN) {
        closeConnection(fd);
        return;
      }
      // EAGAIN counts as nothing taken. If 65536 bytes were read and 40000 sent, the other 25536
      // go to pending_.
      const std::size_t taken = sent < 0 ? 0 : static_cast<std::size_t>(sent);
      if (taken < static_cast<std::size_t>(n)) {
        // Stop reading until the peer takes the rest, so memory stays bounded.
        pending_[fd] = Pending{std::string(buffer_.data() + taken, n - taken), 0};
        epoll_.modify(fd, EPOLLOUT, static_cast<std::uint64_t>(fd));
        return;
      }
    }
  }

  void flush(int fd, Pending& pending) {
    const std::size_t left = pending.bytes.size() - pending.offset;
    const ssize_t sent = ::send(fd, pending.bytes.data() + pending.offset, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) return;
    if (sent < 0) {
      closeConnection(fd);
      return;
    }
    pending.offset += static_cast<std::size_t>(sent);
    if (pending.offset < pending.bytes.size()) return;
    // This destroys the entry that `pending` refers to, so the reference must not be used below.
    pending_.erase(fd);
    // Must come before echo(), which may meet a full socket again and switch to EPOLLOUT; the
    // other way round, this would undo that switch.
    epoll_.modify(fd, EPOLLIN, static_cast<std::uint64_t>(fd));
    echo(fd);
  }

  void closeConnection(int fd) {
    // The kernel may give the same number to the next accepted connection, and a stale entry would
    // make handle() treat that one as draining.
    pending_.erase(fd);
    std::erase(open_, fd);
    ::close(fd);
  }

  Epoll& epoll_;
  std::atomic<std::uint64_t>& accepted_;
  // Shared by all connections, since echo() copies any unsent rest out before it returns.
  std::vector<char> buffer_;
  std::unordered_map<int, Pending> pending_;
  std::vector<int> open_;
};

}  // namespace

Result<std::unique_ptr<EchoBackend>> EchoBackend::start() {
  auto listener = listenLoopback();
  if (!listener) return listener.error();
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    ::close(listener->fd);
    return Error{"eventfd failed", errno};
  }
  return std::unique_ptr<EchoBackend>(new EchoBackend(listener->fd, listener->port, wakeFd));
}

// The thread starts inside the initializer list, so thread_ has to stay the last member declared:
// serve() uses the others at once.
EchoBackend::EchoBackend(int listenFd, int port, int wakeFd)
    : listenFd_(listenFd), port_(port), wakeFd_(wakeFd), thread_([this] { serve(); }) {}

EchoBackend::~EchoBackend() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void EchoBackend::serve() {
  Epoll epoll;
  if (!epoll.valid() || !epoll.add(listenFd_, EPOLLIN, kListenTag) ||
      !epoll.add(wakeFd_, EPOLLIN, kWakeTag)) {
    return;
  }
  EchoLoop loop(epoll, accepted_);
  for (;;) {
    for (const epoll_event& event : epoll.wait(-1)) {
      if (event.data.u64 == kWakeTag) return;
      if (event.data.u64 == kListenTag) {
        loop.acceptAll(listenFd_);
      } else {
        loop.handle(static_cast<int>(event.data.u64), event.events);
      }
    }
  }
}

}  // namespace corvex::bench
