// What a stream knows between its steps about whether its socket is empty,
// so that its waits need no re-arming (see drained_wait.hpp).
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>

#include "transport/readiness.hpp"

namespace corvex::transport {

/// True when a read that found `read` left the socket empty, with no end of
/// stream behind its bytes that no event would tell of; a wait for reading
/// may follow then. A read that met EAGAIN proves it. A short read proves
/// that no byte was left, but it may have taken the peer's end of stream
/// with its bytes: it counts only when the events that ended the last wait
/// (`lastWaitEvents`, on a socket watched for its peer's end) showed the peer
/// going on, and no event came since (`readySince`: one that came could have
/// brought the end, and it would bring none again).
bool readLeftEmpty(SocketRead read, std::uint32_t lastWaitEvents, bool readySince);

/// One stream's knowledge of its socket, kept by its steps and waits: a
/// wait may follow only a step that found the socket empty (for reading) or
/// full (for writing), and the reactor is told at once, before anything else
/// runs, so that every later event ends the wait.
class SocketDrain {
 public:
  /// Starts from the reactor's flag for reading: a socket that has just
  /// connected, or that a step found empty, has had nothing to read since.
  /// (No wait of a stream's own can have ended before.) Writing starts with
  /// a step.
  void start(asio::ip::tcp::socket& socket);
  /// After a read from the socket.
  void afterRead(asio::ip::tcp::socket& socket, SocketRead read);
  /// After a write that found the socket full (EAGAIN or a short write).
  void afterWriteFull(asio::ip::tcp::socket& socket);
  /// True when a wait for `readiness` may follow now; otherwise the next
  /// step reads (or writes) first.
  bool mayWait(Readiness readiness) const {
    return readiness == Readiness::Read ? readEmpty_ : writeFull_;
  }
  /// Called before each wait to read: true once, at the second, when the
  /// socket's registration should start watching for the peer's end. A
  /// connection that stops after its first exchange pays no change of it.
  bool watchBeforeThisWait() { return readWaits_ < 2 && ++readWaits_ == 2; }
  /// After a wait that ended with `events` (kUnknownEvents: at once): the
  /// socket may be ready again.
  void waitEnded(asio::ip::tcp::socket& socket, Readiness readiness, std::uint32_t events);

 private:
  std::uint32_t readEvents_ = kUnknownEvents;  // those of the last read wait
  bool readEmpty_ = false;
  bool writeFull_ = false;
  std::uint8_t readWaits_ = 0;  // counted up to two
};

}  // namespace corvex::transport
