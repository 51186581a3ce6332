// Listening on a socket file, and removing the file only while it is ours.
#include "tunnel/socket_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {

namespace {

Error listenError(const std::string& path, const std::string& why, int code) {
  return Error{"listen unix " + path + ": " + why, code};
}

Error systemError(const std::string& path, const char* step, int code) {
  std::string why = std::strerror(code);
  if (step != nullptr) why = std::string(step) + ": " + why;
  return listenError(path, why, code);
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The outcome of connecting to the socket file: 0 when someone accepts,
// else the connect's errno. Non-blocking, so that a live listener with a
// full backlog (EAGAIN) cannot hold the start.
int probe(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const sockaddr_un address = socketAddress(path);
  const int outcome =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return outcome;
}

// Readies the path for the bind: nothing there, or a stale socket file,
// removed here while it is still the file probed.
Status clearStale(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0) {
    return errno == ENOENT ? std::nullopt : Status(systemError(path, "stat", errno));
  }
  if (!S_ISSOCK(found.st_mode)) {
    return listenError(path, "the path exists and is not a socket; it is left as it is", EEXIST);
  }
  const int outcome = probe(path);
  if (outcome == ENOENT) return std::nullopt;  // removed meanwhile
  if (outcome == 0 || outcome == EAGAIN) return systemError(path, nullptr, EADDRINUSE);
  if (outcome != ECONNREFUSED) return systemError(path, "connect", outcome);
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || !sameFile(found, again)) {
    return systemError(path, nullptr, EADDRINUSE);  // another run put its own there
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return systemError(path, "remove stale socket file", errno);
  }
  return std::nullopt;
}

// Bound, but not yet listening: the permissions are in place before any
// client can connect. Not through a symbolic link put in its place meanwhile.
Status setMode(const std::string& path, unsigned mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  return systemError(path, "chmod", errno);
}

Result<std::shared_ptr<SocketFile>> bindTo(int fd, const std::string& path) {
  const sockaddr_un address = socketAddress(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return systemError(path, nullptr, errno);
  }
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) return systemError(path, "stat", errno);
  return std::make_shared<SocketFile>(path, bound.st_dev, bound.st_ino);
}

}  // namespace

void SocketFile::remove() {
  if (removed_.exchange(true)) return;
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) return;
  if (now.st_dev != device_ || now.st_ino != inode_) return;
  ::unlink(path_.c_str());
}

std::shared_ptr<SocketFile> socketFileAt(const std::string& path) {
  struct stat found {};
  if (::lstat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return nullptr;
  return std::make_shared<SocketFile>(path, found.st_dev, found.st_ino);
}

void SocketFiles::add(std::shared_ptr<SocketFile> file) {
  const std::lock_guard lock(mutex_);
  files_.push_back(std::move(file));
}

void SocketFiles::removeAll() {
  const std::lock_guard lock(mutex_);
  for (const auto& file : files_) file->remove();
}

void SocketFiles::disownAll() {
  const std::lock_guard lock(mutex_);
  for (const auto& file : files_) file->disown();
}

Result<SocketFileListener> openSocketFileListener(const asio::any_io_executor& executor,
                                                  const std::string& path,
                                                  std::optional<unsigned> mode) {
  if (path.size() > kMaxSocketPath) return systemError(path, nullptr, ENAMETOOLONG);
  // The tunnels start on several workers at once. Two of them given the same
  // path must not both find it stale: the second would remove the file the
  // first has bound but not yet listens on. One at a time, the second finds
  // the first listening.
  static std::mutex opening;
  const std::lock_guard lock(opening);
  if (Status failed = clearStale(path)) return *failed;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(path, "socket", errno);
  auto file = bindTo(fd, path);
  if (!file) {
    ::close(fd);
    return file.error();
  }
  Status failed = mode ? setMode(path, *mode) : std::nullopt;
  if (!failed && ::listen(fd, SOMAXCONN) != 0) failed = systemError(path, nullptr, errno);
  // The acceptor holds the descriptor as a TCP one: see ByteStream for why
  // the relay keeps one socket type. The label it gets is never read.
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec;
  if (!failed) acceptor.assign(asio::ip::tcp::v6(), fd, ec);
  if (ec) failed = systemError(path, nullptr, ec.value());
  if (failed) {
    (*file)->remove();  // while the open socket still holds its inode
    ::close(fd);
    return *failed;
  }
  return SocketFileListener{std::move(acceptor), std::move(*file)};
}

}  // namespace corvex::tunnel
