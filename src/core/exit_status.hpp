// Process exit statuses shared by every mode.
#pragma once

namespace corvex {

enum ExitStatus : int {
  kExitOk = 0,          // normal end, also after a termination signal
  kExitMisuse = 1,      // command-line misuse
  kExitSettings = 2,    // option parser error, no configuration, invalid settings
  kExitConfigFile = 3,  // configuration file unreadable, not preprocessable or not decodable
  kExitLaunch = 4,      // launch failures, no tunnel started
};

}  // namespace corvex
