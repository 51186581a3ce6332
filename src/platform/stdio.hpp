// Unbuffered writes to the standard output and error, and the immediate exit.
#pragma once

#include <string_view>

namespace corvex::platform {

/// Writes the whole text to the standard output with as few write(2) calls as
/// the kernel allows (one for any console-sized text), so concurrent messages
/// never interleave within a line. Errors are ignored: there is nowhere to
/// report them.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
/// The same for any open file descriptor.
void writeFd(int fd, std::string_view text);

/// Ends the process at once with `status`; no destructors or exit handlers run.
[[noreturn]] void exitNow(int status);

}  // namespace corvex::platform
