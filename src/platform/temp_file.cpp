// The temporary configuration file on POSIX: O_EXCL creation, fd-based mode and
// owner changes, and a lexical containment test before removal.
#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.hpp"

namespace corvex::platform {

namespace {

// Enough to step past any number of leftovers; a directory that still
// collides after this many draws is broken rather than busy.
constexpr int kMaxAttempts = 10000;

// A trailing slash on the directory is not doubled: "/tmp/" and "a7" give "/tmp/a7", as does
// "/tmp". An empty directory gives "/a7", a name in the root.
std::string joinName(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Plain data with no destructor: whoever receives it must close fd. The path is kept for error
// texts and for the result.
struct OpenedFile {
  int fd;
  std::string path;
};

// A taken name (EEXIST) is the one failure that leads to another draw. An error from the number
// source or from open for another reason, such as a missing directory, would repeat, so it ends
// the search at once.
Result<OpenedFile> openExclusive(const std::string& dir, const std::string& prefix,
                                 const NumberSource& nextNumber) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto number = nextNumber();
    if (!number) return std::move(number).error();
    const std::string path = joinName(dir, prefix + std::to_string(*number));
    // O_CREAT with O_EXCL makes the existence test and the creation one atomic step. Mode 0600
    // keeps other users out while the data is being written; the requested mode comes later.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return OpenedFile{fd, path};
    if (errno != EEXIST) return systemError("open", path, errno);
  }
  return Error{"open " + joinName(dir, prefix + "*") + ": too many existing files", EEXIST};
}

// write may accept less than it was given, so the loop drops what was taken and goes on: 10 bytes
// with 4 accepted leaves 6. EINTR means nothing was written, and the same bytes are offered again.
Status writeAll(const OpenedFile& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", file.path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Mode and owner go through the descriptor, so a name swapped in the
// directory meanwhile cannot redirect them to another file.
Status setModeAndOwner(const OpenedFile& file, unsigned mode, std::uint32_t uid,
                       std::uint32_t gid) {
  // The mode goes first because an ordinary process may change it only while it still owns the
  // file.
  if (::fchmod(file.fd, static_cast<mode_t>(mode)) != 0) {
    return systemError("chmod", file.path, errno);
  }
  if (::fchown(file.fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return systemError("chown", file.path, errno);
  }
  return std::nullopt;
}

}  // namespace

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<std::uint32_t> randomNumber() {
  std::uint32_t number = 0;
  for (;;) {
    // An interrupted or short draw starts over and overwrites the whole number, so a partly filled
    // value is not returned.
    const ssize_t n = ::getrandom(&number, sizeof number, 0);
    if (n == static_cast<ssize_t>(sizeof number)) return number;
    if (n < 0 && errno != EINTR) {
      return Error{std::string("getrandom: ") + std::strerror(errno), errno};
    }
  }
}

TempFile createTempFile(const std::string& dir, const std::string& prefix, std::string_view data,
                        unsigned mode, std::uint32_t uid, std::uint32_t gid,
                        const NumberSource& nextNumber) {
  auto opened = openExclusive(dir, prefix, nextNumber);
  // The empty path tells the caller that there is nothing to remove.
  if (!opened) return TempFile{"", std::move(opened).error()};
  Status error = writeAll(*opened, data);
  if (!error) error = setModeAndOwner(*opened, mode, uid, gid);
  // close stands first in the condition so that it runs even after a failed write. Its own error
  // counts only when no earlier step failed, which keeps the first cause.
  if (::close(opened->fd) != 0 && !error) error = systemError("close", opened->path, errno);
  return TempFile{opened->path, error};
}

TempFile CreateTempByData(std::string_view data, unsigned mode, std::uint32_t uid,
                          std::uint32_t gid, const std::string& prefix) {
  return createTempFile(tempDirectory(), prefix, data, mode, uid, gid, randomNumber);
}

Status DeleteTempFiles(const std::string& path) {
  if (path.empty()) return std::nullopt;  // would otherwise name the working directory
  auto dir = absolutePath(tempDirectory());
  if (!dir) return std::move(dir).error();
  auto target = absolutePath(path);
  if (!target) return std::move(target).error();
  // The closing slash stops "/tmp" from matching "/tmpfiles/x". The root already ends in one, and
  // "//" would match no cleaned path.
  const std::string inside = *dir == "/" ? *dir : *dir + "/";
  // rfind with position 0 tests for a prefix. The temporary directory itself lacks the closing
  // slash, so it does not match either.
  if (target->rfind(inside, 0) != 0) return std::nullopt;
  if (::unlink(target->c_str()) != 0) return systemError("remove", *target, errno);
  return std::nullopt;
}

}  // namespace corvex::platform
