// Warnings and success notices as values. The layers below the modes never
// write to the console or the log themselves: they hand what they have to
// say to one sink, and the mode-level code decides where it goes.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"

namespace corvex {

/// One message for the operator that does not end the process.
struct Notice {
  std::string format;
  std::vector<FormatArg> args;
  Status error;          // appended as the error line when set
  bool success = false;  // a success notice rather than a warning
};

/// The sink a layer hands its notices to; callable from any thread, as the
/// sink it wraps must be. Copies share the sink; a default-made one drops
/// every notice (for code run without an operator, such as tests).
class Notices {
 public:
  using Sink = std::function<void(const Notice&)>;

  Notices() = default;
  explicit Notices(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  void hand(const Notice& notice) const;
  void handAll(const std::vector<Notice>& notices) const;

  void warn(std::string format, std::initializer_list<FormatArg> args = {}) const;
  void warn(const Status& error, std::string format,
            std::initializer_list<FormatArg> args = {}) const;
  void success(std::string format, std::initializer_list<FormatArg> args = {}) const;

 private:
  std::shared_ptr<const Sink> sink_;
};

}  // namespace corvex
