// A peer the relay tests drive from their own threads with blocking calls.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace corvex::test {

/// Sends each piece after `pause`, then ends its side (or, when
/// `endsItsSide` is false, only once it has read its end of stream, as most
/// peers do), while it reads all that comes until its end of stream (10 s
/// without data at most). Owns `fd` and closes it.
class PacedPeer {
 public:
  PacedPeer(int fd, std::vector<std::string> pieces, std::chrono::milliseconds pause = {},
            bool endsItsSide = true);
  ~PacedPeer();
  PacedPeer(const PacedPeer&) = delete;
  PacedPeer& operator=(const PacedPeer&) = delete;

  bool sent() { return sender_.get(); }
  std::string received() { return reader_.get(); }

 private:
  int fd_;
  std::future<bool> sender_;
  std::future<std::string> reader_;
};

}  // namespace corvex::test
