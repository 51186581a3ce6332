// File status, whole-file reads and lexical path handling with slash separators.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::platform {

struct FileStatus {
  bool isDirectory = false;
};

/// The status of `path` (symbolic links followed). Fails with
/// "stat <path>: <system text>", the system's errno kept in sysErrno.
Result<FileStatus> statPath(const std::string& path);

/// The whole content of the file at `path`. Fails with "open <path>: ..." or
/// "read <path>: ...", the system's errno kept in sysErrno.
Result<std::string> readWholeFile(const std::string& path);
/// Reads `fd` until end of file. A read error is reported as
/// "<operation> <subject>: <reason>", like systemError.
Result<std::string> readToEnd(int fd, std::string_view operation, std::string_view subject);

/// True when `path` begins with a slash.
bool isAbsolutePath(std::string_view path);

/// The lexically shortest equivalent of `path`: repeated slashes folded, "."
/// elements dropped, ".." elements resolved against the element before them
/// (and dropped at the root). An empty result is ".".
std::string cleanPath(std::string_view path);

/// The elements joined with "/" and cleaned; empty elements are skipped, so
/// joining "" and "a" gives "a". All elements empty give "".
std::string joinPath(std::string_view first, std::string_view second);

/// `path` without its last element, cleaned: "a/b" gives "a", "b" gives ".",
/// "/b" gives "/".
std::string dirPath(std::string_view path);

/// `path` made absolute against the working directory and cleaned. Fails with
/// "getcwd: <system text>" when the working directory cannot be found.
Result<std::string> absolutePath(const std::string& path);

/// "<operation> <path>: <system text for err>", with err kept in sysErrno.
Error systemError(std::string_view operation, std::string_view path, int err);

}  // namespace corvex::platform
