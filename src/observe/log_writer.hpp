// The connection log's writer: a bounded queue in front of one thread that appends to the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace corvex::observe {

/// Takes log lines from any thread without ever waiting for the disk: a line
/// that finds the queue full is dropped and counted, and the count is
/// written as a line of its own once the writer has caught up. Lines come
/// in bursts under load, so the writer gathers them for a moment (at most
/// 20 ms) and then writes them with one call: one wake-up and one write(2)
/// for many connections rather than for each.
class LogWriter {
 public:
  /// Opens `path` for appending and starts the writer thread.
  static Result<std::unique_ptr<LogWriter>> open(const std::string& path,
                                                 std::size_t capacity = 8192);
  /// Writes what is queued, then stops the thread and closes the file.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  /// Queues one line (ending in a line feed).
  void write(std::string line);
  /// Writes what is queued and then `line` at once from the calling thread;
  /// for the last words before the process ends. Other threads may go on
  /// writing.
  void writeNow(const std::string& line = {});
  /// Opens the file again by its path, for log rotation; the writer thread
  /// does it before its next write. The old file stays in use when the path
  /// cannot be opened.
  void reopen();

  /// Lines dropped since the start.
  std::uint64_t droppedTotal() const;

 private:
  LogWriter(std::string path, int fd, std::size_t capacity);
  void run();
  void reopenNow();

  const std::string path_;
  const std::size_t capacity_;
  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::uint64_t droppedPending_ = 0;  // not yet written as a line
  std::uint64_t droppedTotal_ = 0;
  bool reopenAsked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvex::observe
