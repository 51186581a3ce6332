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

/// Reports one warning through `reporter`, which also hands it to the log
/// when one is kept.
inline void writeWarning(const Warning& w, const report::Reporter& reporter) {
  reporter.warn(w.error, w.format, FormatArgs(w.args.data(), w.args.size()));
}

/// Reports `warnings` in order.
inline void writeWarnings(const std::vector<Warning>& warnings, const report::Reporter& reporter) {
  for (const Warning& w : warnings) writeWarning(w, reporter);
}

}  // namespace corvex::tls
