// The console behind the standard input: what it is, echo switched off, line reads.
#pragma once

#include <string>

#include "core/error.hpp"

namespace corvex::platform {

/// True when the standard input's file status has the character-device bit
/// (a terminal, or a device such as /dev/null); false also when the status
/// cannot be queried, so the caller reads it as ordinary input.
bool stdinIsCharDevice();

/// Switches off the echo of the terminal on the standard input while alive
/// and sets the saved mode again when it ends. The mode is also set again when
/// SIGINT, SIGTERM or SIGQUIT end the program meanwhile, so a signal during a
/// pass phrase prompt does not leave the user's terminal silent. Only one
/// guard may be alive at a time.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// Set when the terminal mode could not be queried (for example a
  /// character device that is not a terminal); nothing was changed then.
  const Status& error() const { return error_; }

 private:
  Status error_;
  bool active_ = false;
};

/// One line of the standard input.
struct LineRead {
  std::string text;      // without the line feed
  bool newline = false;  // the line ended with a line feed (not with the end of input)
  Status error;          // a read error; the end of input alone is not one
};

/// Reads the standard input up to and including the first line feed. It reads
/// byte by byte, so whatever follows the line stays for the next read.
LineRead readStdinLine();

}  // namespace corvex::platform
