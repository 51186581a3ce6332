// Errors as values: Error, Status (an error or nothing) and Result<T>.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvex {

/// A failure with the text shown to the user. `sysErrno` keeps the operating
/// system's own condition (0 when there is none), so callers can look through
/// a wrapped file error to "does not exist".
struct Error {
  std::string text;
  int sysErrno = 0;
};

/// An error, or nothing on success.
using Status = std::optional<Error>;

/// A value or an error; the interface follows std::expected so that it can be
/// swapped for it once the standard library offers it under C++20.
template <class T, class E = Error>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

}  // namespace corvex
