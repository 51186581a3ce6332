// File status, whole-file reads and lexical path handling on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace corvex::platform {

// Reads files and their status through POSIX calls and tidies paths purely as text. readWholeFile
// opens a file and passes the descriptor to readToEnd, which leaves closing to its caller.
// joinPath, dirPath and absolutePath build on cleanPath, which never looks at the disk, and
// failing calls become an Error through systemError.
Error systemError(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  if (!path.empty()) text += " " + std::string(path);
  text += ": " + std::generic_category().message(err);
  return Error{text, err};
}

Result<FileStatus> statPath(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("stat", path, errno);
  return FileStatus{S_ISDIR(info.st_mode)};
}

namespace {

// Closes the descriptor on every way out of the read.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { ::close(fd_); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  FdGuard guard(fd);
  return readToEnd(fd, "read", path);
}

Result<std::string> readToEnd(int fd, std::string_view operation, std::string_view subject) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return systemError(operation, subject, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Because links are not followed, "link/.." becomes "." even when link points to a directory
// elsewhere.
std::string cleanPath(std::string_view path) {
  const bool rooted = isAbsolutePath(path);
  // Views into path, so no text is copied until the end. Any ".." kept here stands at the front
  // and only in a relative path: "a/../../b" gives "../b", while "/a/../../b" gives "/b".
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    // Steps past the slash; after the last element this is size + 1, which ends the loop.
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);  // a relative path may climb above its start
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return cleanPath(second);
  if (second.empty()) return cleanPath(first);
  return cleanPath(std::string(first) + "/" + std::string(second));
}

std::string dirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece, so "/b" is cleaned as "/" and not as an empty path, which would
  // give ".". A trailing slash counts as an empty last element: "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absolutePath(const std::string& path) {
  if (isAbsolutePath(path)) return cleanPath(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means only that the buffer is too short, so it is doubled and the call repeated;
    // other errors end the attempt.
    if (errno != ERANGE) return systemError("getcwd", "", errno);
    buffer.resize(buffer.size() * 2);
  }
  return joinPath(buffer.data(), path);
}

}  // namespace corvex::platform
