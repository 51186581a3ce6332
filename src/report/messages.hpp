// Labelled console messages (success, warning, abort) and their exit statuses.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/failure.hpp"
#include "core/format.hpp"
#include "core/notice.hpp"

namespace corvex::report {

/// Formats one labelled message without writing it: the exact bytes that
/// OutputError writes to the standard error output (line feed included).
std::string formatMessage(bool fatal, int code, bool mono, std::string_view format, FormatArgs args,
                          const Status& err = std::nullopt);

/// The abort message of a failure a layer returned, as formatMessage gives it.
std::string formatFailure(const Failure& failure, bool mono);

/// Prints one labelled message to the standard error output with a single
/// write. Code 0 is a success notice; otherwise fatal selects an abort, which
/// prints a line feed on the standard output and ends the process with `code`.
void OutputError(bool fatal, int code, bool mono, std::string_view format, FormatArgs args);

/// Reports nothing and returns false when `err` is nothing; otherwise reports
/// like OutputError with an error line carrying err's text and returns true
/// (a fatal report does not return).
bool CheckError(const Status& err, bool fatal, int code, bool mono, std::string_view format,
                FormatArgs args);

/// Receives a copy of every warning and abort a Reporter writes, without
/// colours: the label ("WARNING" or "ABORTED"), the message with its error
/// line, and whether the process ends right after.
using MessageTap = std::function<void(std::string_view label, std::string_view text, bool fatal)>;

/// The reporting calls of the rest of the program, bound to the --mono setting.
class Reporter {
 public:
  explicit Reporter(bool mono) : mono_(mono) {}
  bool mono() const { return mono_; }
  /// A reporter that also hands every warning and abort to `tap`, after any
  /// tap it has already.
  Reporter withTap(std::shared_ptr<const MessageTap> tap) const;

  void success(std::string_view format, std::initializer_list<FormatArg> args = {}) const;
  void warn(std::string_view format, std::initializer_list<FormatArg> args = {}) const;
  void warn(const Error& err, std::string_view format,
            std::initializer_list<FormatArg> args = {}) const;
  /// A warning kept as a value: with its error line when `err` is set.
  void warn(const Status& err, std::string_view format, FormatArgs args) const;
  [[noreturn]] void abort(int status, std::string_view format,
                          std::initializer_list<FormatArg> args = {}) const;
  [[noreturn]] void abort(const Error& err, int status, std::string_view format,
                          std::initializer_list<FormatArg> args = {}) const;
  /// Reports a failure a layer returned and ends the process with its status.
  [[noreturn]] void abort(const Failure& failure) const;

  /// Writes a notice a layer handed on, as success() or warn() would.
  void report(const Notice& notice) const;
  /// A sink for the layers below that reports every notice here.
  Notices notices() const;

 private:
  void mirror(bool fatal, int code, std::string_view format, FormatArgs args,
              const Status& err) const;

  bool mono_;
  std::shared_ptr<const MessageTap> tap_;
};

}  // namespace corvex::report
