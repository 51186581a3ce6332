// A peer the relay tests drive from their own threads.
#include "support/paced_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/net.hpp"

namespace corvex::test {

// Plays one end of a connection with two async tasks, a paced sender and a reader running to end
// of stream. Whichever task finishes the sending side depends on endsItsSide.
PacedPeer::PacedPeer(int fd, std::vector<std::string> pieces, std::chrono::milliseconds pause,
                     bool endsItsSide)
    : fd_(fd) {
  sender_ = std::async(std::launch::async, [fd, pieces = std::move(pieces), pause, endsItsSide] {
    bool sent = true;
    for (const std::string& piece : pieces) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      // After a failed send the remaining pieces are skipped, though their pauses still pass.
      sent = sent && sendAll(fd, piece);
    }
    if (endsItsSide) ::shutdown(fd, SHUT_WR);
    return sent;
  });
  reader_ = std::async(std::launch::async, [fd, endsItsSide] {
    std::string got = readAll(fd, 10000);
    if (!endsItsSide) ::shutdown(fd, SHUT_WR);
    return got;
  });
}

PacedPeer::~PacedPeer() {
  ::shutdown(fd_, SHUT_RDWR);  // unblocks a sender whose bytes nobody reads
  // A future is no longer valid once its result was fetched. Both tasks must end before the close,
  // or they could use a reused descriptor number.
  if (sender_.valid()) sender_.wait();
  if (reader_.valid()) reader_.wait();
  ::close(fd_);
}

}  // namespace corvex::test
