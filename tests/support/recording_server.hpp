// A backend that keeps what each connection sent it, for tests that check
// the exact bytes a tunnel passes on (a PROXY header and what follows it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvex::test {

/// Listens on 127.0.0.1. Each connection is read until it ends, until what
/// arrived ends with an empty line (an HTTP request after any header), or
/// for 10 s; then it is answered with "HTTP/1.1 200 OK" and a body "ok" and
/// closed, and its bytes are kept.
class RecordingServer {
 public:
  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  /// The bytes of the oldest connection not taken yet, waiting at most
  /// `timeout` for one to finish.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  void serve();
  void record(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> received_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace corvex::test
