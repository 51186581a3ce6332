// What a stream knows between its steps about whether its socket is empty.
#include "transport/socket_drain.hpp"

#include "transport/drained_wait.hpp"

namespace corvex::transport {

bool readLeftEmpty(SocketRead read, std::uint32_t lastWaitEvents, bool readySince) {
  switch (read) {
    case SocketRead::WouldBlock:
      return true;
    case SocketRead::Short:
      return peerGoingOn(lastWaitEvents) && !readySince;
    default:
      return false;
  }
}

void SocketDrain::start(asio::ip::tcp::socket& socket) {
  readEmpty_ = !readySinceEmpty(socket, Readiness::Read);
}

void SocketDrain::afterRead(asio::ip::tcp::socket& socket, SocketRead read) {
  readEmpty_ = readLeftEmpty(read, readEvents_, readySinceEmpty(socket, Readiness::Read));
  if (readEmpty_) foundEmpty(socket, Readiness::Read);
}

void SocketDrain::afterWriteFull(asio::ip::tcp::socket& socket) {
  writeFull_ = true;
  foundEmpty(socket, Readiness::Write);
}

void SocketDrain::waitEnded(asio::ip::tcp::socket& socket, Readiness readiness,
                            std::uint32_t events) {
  if (readiness == Readiness::Write) {
    writeFull_ = false;
    return;
  }
  readEmpty_ = false;
  // Without the watch, the events say nothing of the peer's end.
  readEvents_ = peerEndWatched(socket) ? events : kUnknownEvents;
}

}  // namespace corvex::transport
