// Warnings found while a TLS context is built, kept so they can be written
// whenever they are due (once per tunnel or once per connection).
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"
#include "report/messages.hpp"

namespace corvex::tls {

struct Warning {
  std::string format;
  std::vector<FormatArg> args;
  Status error;  // appended as the error line when set
};

/// Writes one warning as a labelled warning.
inline void writeWarning(const Warning& w, bool mono) {
  const FormatArgs args(w.args.data(), w.args.size());
  if (w.error) {
    report::CheckError(w.error, false, -1, mono, w.format, args);
  } else {
    report::OutputError(false, -1, mono, w.format, args);
  }
}

/// Writes `warnings` in order as labelled warnings.
inline void writeWarnings(const std::vector<Warning>& warnings, bool mono) {
  for (const Warning& w : warnings) writeWarning(w, mono);
}

}  // namespace corvex::tls
