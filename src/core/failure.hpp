// Failures that end the process: the exit status and the message the mode reports.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"

namespace corvex {

/// Why a mode cannot go on. Layers return it; only the mode-level code
/// writes the message (as an abort, with `error` as its error line when set)
/// and ends the process with `status`.
struct Failure {
  int status = 0;
  std::string format;
  std::vector<FormatArg> args;
  Status error;

  Failure(int status, std::string format, std::initializer_list<FormatArg> args = {},
          Status error = std::nullopt)
      : status(status), format(std::move(format)), args(args), error(std::move(error)) {}
};

/// A failure, or nothing when the step succeeded.
using MaybeFailure = std::optional<Failure>;

/// A value, or the failure that ends the process.
template <class T>
using Checked = Result<T, Failure>;

}  // namespace corvex
