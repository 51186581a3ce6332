// Start-up and the main routine: options in, one mode run, exit status out.
#pragma once

#include "app/options.hpp"

namespace corvex::app {

/// Parses the command line and applies the one-mode rule. A parser error,
/// -h or conflicting modes end the process here with their status.
Options startUp(int argc, char** argv);

/// The main routine: the banner (not in the daemon child), a blank line, the
/// chosen mode, a final blank line. Gives the exit status of a normal end;
/// failures end the process inside the mode with their own status.
int runMain(const Options& options);

}  // namespace corvex::app
