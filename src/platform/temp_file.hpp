// The temporary configuration file: exclusive creation with owner and mode,
// and removal confined to the temporary directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::platform {

/// $TMPDIR when it is set and not empty, else "/tmp".
std::string tempDirectory();

/// A created file's path (empty when nothing was created) and the first error.
/// A path comes back whenever the file exists, also together with an error,
/// so that the caller can remove it.
struct TempFile {
  std::string path;
  Status error;
};

/// Draws the number that names a new file.
using NumberSource = std::function<Result<std::uint32_t>()>;

/// A random 32-bit number from the kernel's cryptographic source.
Result<std::uint32_t> randomNumber();

/// Creates `dir`/`prefix`<number> exclusively with mode 0600, never following
/// a link and never reusing an existing name (a fresh number is drawn), writes
/// `data`, then sets `mode` and the owner `uid`:`gid`.
TempFile createTempFile(const std::string& dir, const std::string& prefix, std::string_view data,
                        unsigned mode, std::uint32_t uid, std::uint32_t gid,
                        const NumberSource& nextNumber);

/// createTempFile in the temporary directory with random numbers.
TempFile CreateTempByData(std::string_view data, unsigned mode, std::uint32_t uid,
                          std::uint32_t gid, const std::string& prefix);

/// Removes `path` when it lies inside the temporary directory once both are
/// made absolute and cleaned lexically, so ".." cannot lead outside it. Any
/// other path is left alone and gives no error. Fails with the removal's error.
Status DeleteTempFiles(const std::string& path);

}  // namespace corvex::platform
