// Short connections: connect, one small echo, close, as fast as the slots go.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "load/pattern.hpp"
#include "load/sockets.hpp"
#include "load/traffic.hpp"

namespace corvex::bench {

namespace {

// The size of one request, small enough for any fresh socket to take at once.
constexpr std::size_t kMessage = 64;

// One of a fixed number of places that carry connection after connection. Its `connected` flag
// splits a connection's life in two: before it is set the next event means the connect has
// settled, after it the next event means echo bytes or their end.
struct Slot {
  int fd = -1;
  bool connected = false;
  std::size_t received = 0;
  Clock::time_point started;
};

enum class Step { Waiting, Completed, Failed };

void closeSlot(Slot& slot) {
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
}

class ShortRun {
 public:
  ShortRun(int port, Epoll& epoll) : port_(port), epoll_(epoll) {}

  bool open(Slot& slot, std::size_t index) {
    // Resets what the last connection left behind. The old descriptor must be closed by now, since
    // overwriting the slot forgets it.
    slot = Slot{};
    slot.started = Clock::now();
    auto fd = startConnect(port_);
    if (!fd) return false;
    slot.fd = *fd;
    // On failure here the slot already owns the descriptor, so the caller has to run closeSlot()
    // after a false return; after a failed connect that call does nothing, as fd is still -1.
    return epoll_.add(slot.fd, EPOLLOUT, index);
  }

  Step handle(Slot& slot, std::size_t index) {
    if (!slot.connected) return sendRequest(slot, index);
    return readEcho(slot);
  }

 private:
  Step sendRequest(Slot& slot, std::size_t index) {
    if (connectError(slot.fd) != 0) return Step::Failed;
    slot.connected = true;
    const std::span<const char> message = pattern_.at(0, kMessage);
    const ssize_t n = ::send(slot.fd, message.data(), message.size(), MSG_NOSIGNAL);
    // A partial send counts as a failure, which spares each slot from tracking an unsent
    // remainder.
    if (n != static_cast<ssize_t>(message.size())) return Step::Failed;
    ::shutdown(slot.fd, SHUT_WR);
    // Stops asking for writability: a socket stays writable after its half-close and would wake
    // the loop without end.
    return epoll_.modify(slot.fd, EPOLLIN, index) ? Step::Waiting : Step::Failed;
  }

  Step readEcho(Slot& slot) {
    for (;;) {
      const ssize_t n = ::read(slot.fd, buffer_, sizeof buffer_);
      if (n < 0 && errno == EAGAIN) return Step::Waiting;
      if (n < 0) return Step::Failed;
      if (n == 0) return slot.received == kMessage ? Step::Completed : Step::Failed;
      const std::span<const char> bytes(buffer_, static_cast<std::size_t>(n));
      // The length is checked before the content. With 40 bytes received, a read of 30 would make
      // 70, more than the 64 sent, and fails at once.
      if (slot.received + bytes.size() > kMessage || !pattern_.matches(slot.received, bytes)) {
        return Step::Failed;
      }
      slot.received += bytes.size();
    }
  }

  int port_;
  Epoll& epoll_;
  Pattern pattern_;
  char buffer_[kMessage * 2];
};

}  // namespace

std::int64_t percentile(std::vector<std::int64_t>& values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is rounded to the nearest index: for five values and a share of 0.99 it is 3.96, plus
  // 0.5 gives 4.46, so index 4, the largest.
  const double rank = share * static_cast<double>(values.size() - 1);
  return values[static_cast<std::size_t>(rank + 0.5)];
}

ShortConnectionsResult runShortConnections(int port, int concurrency,
                                           std::chrono::milliseconds duration,
                                           std::uint64_t maxConnections) {
  ShortConnectionsResult result;
  Epoll epoll;
  ShortRun run(port, epoll);
  std::vector<Slot> slots(static_cast<std::size_t>(concurrency));
  const auto start = Clock::now();
  // Nothing new starts after this; connections under way get a moment more.
  const auto stopStarting = start + duration;
  const auto hardEnd = stopStarting + std::chrono::seconds(5);
  std::uint64_t started = 0;
  int active = 0;
  // Fills a slot, trying again at once when an open fails. Failed attempts also use up
  // maxConnections, so the loop ends even if no connect works.
  auto startNext = [&](std::size_t index) {
    while (started < maxConnections && Clock::now() < stopStarting) {
      ++started;
      if (run.open(slots[index], index)) {
        ++active;
        return;
      }
      ++result.failed;
      closeSlot(slots[index]);
    }
  };
  for (std::size_t i = 0; i < slots.size(); ++i) startNext(i);

  while (active > 0 && Clock::now() < hardEnd) {
    for (const epoll_event& event : epoll.wait(millisUntil(hardEnd, 100))) {
      const std::size_t index = event.data.u64;
      Slot& slot = slots[index];
      const Step step = run.handle(slot, index);
      if (step == Step::Waiting) continue;
      if (step == Step::Completed) {
        ++result.completed;
        // The latency must be taken before startNext() refills the slot and resets `started`.
        result.latenciesMicros.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started)
                .count());
      } else {
        ++result.failed;
      }
      closeSlot(slot);
      --active;
      startNext(index);
    }
  }
  result.seconds = secondsBetween(start, Clock::now());
  // Whatever is still open when the hard end came counts as failed.
  for (Slot& slot : slots) closeSlot(slot);
  // `active` counts the connections that neither completed nor failed.
  result.failed += static_cast<std::uint64_t>(active);
  return result;
}

}  // namespace corvex::bench
