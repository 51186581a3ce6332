// Streaming load: many clients writing and reading at once through the tunnel.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "load/pattern.hpp"
#include "load/sockets.hpp"
#include "load/traffic.hpp"

namespace corvex::bench {

namespace {

// Drives all clients from one thread in two phases: until the send time is over they write the
// pattern and read its echo, then all running ones are half-closed and only read. Each client
// carries its own byte counts, which double as its positions in the pattern, so the echo can be
// checked without storing what was sent. A client starts as Running and moves once to a final
// outcome, which ends its handling and closes its socket. The final tally adds up the counts and
// closes the sockets still open.
enum class Outcome { Running, Finished, Failed, Corrupted };

struct StreamClient {
  int fd = -1;
  bool connected = false;
  bool halfClosed = false;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Outcome outcome = Outcome::Running;
};

class ThroughputRun {
 public:
  // One read buffer serves all clients, since its content is checked before the next read.
  ThroughputRun(const Pattern& pattern) : pattern_(pattern), buffer_(kChunk) {}

  // Reads what has arrived; the echo's end of stream finishes the client,
  // unless it comes before the client's own half-close.
  void readAvailable(StreamClient& client) {
    for (;;) {
      const ssize_t n = ::read(client.fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 || (n == 0 && !client.halfClosed)) {
        client.outcome = Outcome::Failed;
        return;
      }
      if (n == 0) {
        // A clean end with bytes missing counts as corruption: 1000 sent and 900 received ends as
        // Corrupted, not Failed.
        client.outcome = client.received == client.sent ? Outcome::Finished : Outcome::Corrupted;
        return;
      }
      const std::span<const char> bytes(buffer_.data(), static_cast<std::size_t>(n));
      // `sent` is updated right after each send on this same thread, so an honest echo can't run
      // ahead of it. With 100 sent and 90 received, a read of 20 would reach 110 and is refused
      // before the content is compared.
      if (client.received + bytes.size() > client.sent ||
          !pattern_.matches(client.received, bytes)) {
        client.outcome = Outcome::Corrupted;
        return;
      }
      client.received += bytes.size();
    }
  }

  void writeNext(StreamClient& client) {
    // Sends at most one chunk per event, so that a fast client can't keep the others waiting.
    // After a partial send the next chunk starts at the first byte the kernel did not take.
    const std::span<const char> chunk = pattern_.at(client.sent, kChunk);
    const ssize_t n = ::send(client.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) client.sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN) client.outcome = Outcome::Failed;
  }

  void handle(StreamClient& client, std::uint32_t events) {
    if (!client.connected) {
      if (connectError(client.fd) != 0) {
        client.outcome = Outcome::Failed;
        return;
      }
      client.connected = true;
    }
    // Errors and hang-ups go through read() too, which turns them into an error code or an end of
    // stream.
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) readAvailable(client);
    // Checked again because the read above may have ended the client.
    if (client.outcome == Outcome::Running && !client.halfClosed && (events & EPOLLOUT) != 0) {
      writeNext(client);
    }
  }

 private:
  const Pattern& pattern_;
  std::vector<char> buffer_;
};

void halfCloseAll(std::vector<StreamClient>& clients, Epoll& epoll) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    StreamClient& client = clients[i];
    if (client.outcome != Outcome::Running) continue;
    ::shutdown(client.fd, SHUT_WR);
    client.halfClosed = true;
    // Drops EPOLLOUT, which would stay ready after the half-close and make each wait return at
    // once.
    epoll.modify(client.fd, EPOLLIN, i);
  }
}

void tally(const std::vector<StreamClient>& clients, ThroughputResult& result) {
  for (const StreamClient& client : clients) {
    result.sent += client.sent;
    result.received += client.received;
    if (client.outcome == Outcome::Failed) ++result.failed;
    if (client.outcome == Outcome::Corrupted) ++result.corrupted;
    if (client.outcome == Outcome::Running) ++result.unfinished;
    // Clients that ended inside the loop already have -1 here; this closes the unfinished ones and
    // those that could not be registered.
    if (client.fd >= 0) ::close(client.fd);
  }
}

}  // namespace

ThroughputResult runThroughput(int port, int clients, std::chrono::milliseconds duration,
                               std::chrono::milliseconds drainLimit) {
  ThroughputResult result;
  result.clients = clients;
  Epoll epoll;
  std::vector<StreamClient> streams(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto fd = startConnect(port);
    if (!fd || !epoll.add(*fd, EPOLLIN | EPOLLOUT, i)) {
      streams[i].outcome = Outcome::Failed;
      // Kept although registration failed, so that tally() closes it.
      if (fd) streams[i].fd = *fd;
      continue;
    }
    streams[i].fd = *fd;
  }

  // Declared before `run`, which holds only a reference to it.
  const Pattern pattern;
  ThroughputRun run(pattern);
  const auto sendEnd = start + duration;
  const auto drainEnd = sendEnd + drainLimit;
  bool halfClosed = false;
  int running = clients;
  while (running > 0 && Clock::now() < drainEnd) {
    if (!halfClosed && Clock::now() >= sendEnd) {
      halfCloseAll(streams, epoll);
      halfClosed = true;
      result.sendSeconds = secondsBetween(start, Clock::now());
    }
    // Aims at the end of the current phase: 30 ms before sendEnd the wait is at most 30 ms, so the
    // half-close is not late by a whole 100 ms step.
    const int waitMs = millisUntil(halfClosed ? drainEnd : sendEnd, 100);
    for (const epoll_event& event : epoll.wait(waitMs)) {
      StreamClient& client = streams[event.data.u64];
      if (client.outcome != Outcome::Running) continue;
      run.handle(client, event.events);
      if (client.outcome != Outcome::Running) {
        ::close(client.fd);
        client.fd = -1;
      }
    }
    running = 0;
    // Counted afresh on each round, which also takes out the clients that failed during setup; the
    // starting value included them.
    for (const StreamClient& client : streams) running += client.outcome == Outcome::Running;
  }
  // Reached without a half-close when every client ended early; the send time is then the whole
  // run.
  if (!halfClosed) result.sendSeconds = secondsBetween(start, Clock::now());
  result.receiveSeconds = secondsBetween(start, Clock::now());
  tally(streams, result);
  return result;
}

}  // namespace corvex::bench
