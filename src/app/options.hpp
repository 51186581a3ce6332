// The nine command-line options, read-only once parsed.
#pragma once

#include <string>

namespace corvex::app {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
  /// The program's first command-line argument, the name it was started by.
  std::string program;
};

}  // namespace corvex::app
