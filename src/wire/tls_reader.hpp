// Reading the fields of TLS messages: big-endian integers and vectors that
// carry their length in front, never past the end of the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvex::wire {

class TlsReader {
 public:
  explicit TlsReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }

  /// The next `count` bytes, or nothing when fewer are left.
  std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    if (count > bytes_.size()) return std::nullopt;
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }

  /// A big-endian integer of `width` bytes (at most 4).
  std::optional<std::uint32_t> number(std::size_t width) {
    const auto field = take(width);
    if (!field) return std::nullopt;
    std::uint32_t value = 0;
    for (const std::uint8_t byte : *field) value = (value << 8) | byte;
    return value;
  }

  /// A vector whose length comes first in `width` bytes.
  std::optional<std::span<const std::uint8_t>> vector(std::size_t width) {
    const auto length = number(width);
    if (!length) return std::nullopt;
    return take(*length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace corvex::wire
