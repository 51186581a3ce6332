// The write end of the pipe a copy started by an upgrade inherited: how it
// tells the process it replaces that it serves, or why it gave up.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace corvex::platform {

class ReadyChannel {
 public:
  /// The pipe named by CORVEX_READY_FD, when it names an open pipe; the
  /// variable is removed either way, and the pipe made close-on-exec.
  static std::shared_ptr<ReadyChannel> take();

  explicit ReadyChannel(int fd) : fd_(fd) {}
  ReadyChannel(const ReadyChannel&) = delete;
  ReadyChannel& operator=(const ReadyChannel&) = delete;
  ~ReadyChannel();

  /// Says "ready" and closes the pipe; later calls do nothing.
  void ready();
  /// Gives the reason and closes the pipe; later calls do nothing.
  /// Callable from any thread.
  void failed(std::string_view reason);

 private:
  void sendAndClose(const std::string& line);
  std::atomic<int> fd_;
};

}  // namespace corvex::platform
