// Fixed console texts that several tests compare output with.
#pragma once

#include <string>

namespace corvex::test {

/// The option parser's generic listing for a program started as `program`.
inline std::string expectedOptionListing(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n    \tSpecify a configuration file.\n"
         "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
         "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
         "  -help\n    \tDisplay the usage.\n"
         "  -mono\n    \tDisable to colorize the output.\n"
         "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
         "  -show-pid\n    \tShow process ID.\n"
         "  -showcfg\n    \tShow current configuration.\n"
         "  -version\n    \tDisplay version information.\n";
}

}  // namespace corvex::test
