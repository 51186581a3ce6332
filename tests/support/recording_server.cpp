/*
 * Accepts loopback connections and keeps the bytes received on each until a test takes them with
 * next(). The accept thread starts a worker per connection, which reads the request, answers,
 * closes, and then queues the bytes under mutex_ and signals arrived_. The queue therefore follows
 * the order in which connections finish, not the order in which they were accepted.
 */
#include "support/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/net.hpp"

namespace corvex::test {

namespace {

constexpr std::size_t kShortestHeader =
    16;  // an empty line inside a v2 signature is no request end

bool requestEnded(const std::string& bytes) {
  return bytes.size() > kShortestHeader && bytes.ends_with("\r\n\r\n");
}

}  // namespace

RecordingServer::RecordingServer() {
  listenFd_ = listenOnLoopback(port_, "recording server");
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  stop_ = true;
  // The accept loop sees stop_ within about 100 ms. It must end first, since it adds to workers_.
  thread_.join();
  ::close(listenFd_);
  for (auto& worker : workers_) worker.join();
}

std::optional<std::string> RecordingServer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers bytes queued before this call as well as spurious wake-ups.
  if (!arrived_.wait_for(lock, timeout, [this] { return !received_.empty(); })) {
    return std::nullopt;
  }
  std::string bytes = std::move(received_.front());
  received_.pop_front();
  return bytes;
}

void RecordingServer::serve() {
  acceptUntil(listenFd_, stop_, [this](int fd) {
    ++accepted_;
    workers_.emplace_back([this, fd] { record(fd); });
  });
}

void RecordingServer::record(int fd) {
  std::string bytes;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && !requestEnded(bytes) && std::chrono::steady_clock::now() < deadline) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Sent however the loop ended, even on the deadline or with no bytes received.
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ::shutdown(fd, SHUT_WR);
  // What the peer still sends is read, so the close sends FIN, not RST.
  for (int i = 0; i < 20; ++i) {
    // Twenty rounds of 100 ms bound the wait for a silent peer to about 2 s.
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  {
    // Queued after the close, so once next() returns the bytes, the connection has already been
    // dealt with.
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(bytes));
  }
  arrived_.notify_all();
}

}  // namespace corvex::test
