// Listening on a socket file: a stale file from a run that ended without
// removing it is replaced, a live or foreign one is left alone, and the file
// goes again when its listener closes.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::tunnel {

/// A socket file this process bound, known by its device and inode, so that
/// it is removed only while the path still holds that very file: a run
/// started after this one may have put its own socket there.
class SocketFile {
 public:
  SocketFile(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

  const std::string& path() const { return path_; }
  /// Removes the file when it is still ours; every later call does nothing.
  /// Callable from any thread.
  void remove();
  /// Leaves the file to another process that now listens on it: every
  /// later remove() does nothing.
  void disown() { removed_ = true; }

 private:
  const std::string path_;
  const dev_t device_;
  const ino_t inode_;
  std::atomic<bool> removed_{false};
};

/// The socket files of one run's listeners. A drain removes each as its
/// listener closes; the end of the run removes those left, since the process
/// then ends without closing its listeners.
class SocketFiles {
 public:
  void add(std::shared_ptr<SocketFile> file);
  void removeAll();
  /// Disowns every file: a new copy of the program listens on them now.
  void disownAll();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SocketFile>> files_;
};

/// The socket file at `path` as it is now, to be removed by this process;
/// nothing when the path holds no socket.
std::shared_ptr<SocketFile> socketFileAt(const std::string& path);

/// A listener on a socket file, and the file it removes when it closes.
struct SocketFileListener {
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<SocketFile> file;
};

/// Listens on the socket file `path`, with its permissions set to `mode`
/// (before the first client can connect) when given. A socket file already
/// at the path is replaced only when connecting to it is refused: nobody
/// listens there any more. A live one fails like a TCP address in use, and a
/// path that holds anything but a socket fails and is left as it is. Fails
/// with "listen unix <path>: <reason>".
Result<SocketFileListener> openSocketFileListener(const asio::any_io_executor& executor,
                                                  const std::string& path,
                                                  std::optional<unsigned> mode);

}  // namespace corvex::tunnel
