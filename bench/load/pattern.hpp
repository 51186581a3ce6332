// The byte stream every load client sends, checked when it comes back.
// Byte i of a connection is i mod 251, so a lost, repeated or reordered chunk shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace corvex::bench {

/// The most bytes handed to one write or checked in one call.
inline constexpr std::size_t kChunk = 64 * 1024;

class Pattern {
 public:
  Pattern() : block_(kChunk + kPeriod, '\0') {
    for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i % kPeriod);
  }

  /// The next `length` bytes (at most kChunk) of the stream from `position`.
  std::span<const char> at(std::uint64_t position, std::size_t length) const {
    return {block_.data() + position % kPeriod, length < kChunk ? length : kChunk};
  }

  /// True when `bytes` (at most kChunk) are the stream's bytes from `position`.
  bool matches(std::uint64_t position, std::span<const char> bytes) const {
    return bytes.size() <= kChunk &&
           std::memcmp(bytes.data(), block_.data() + position % kPeriod, bytes.size()) == 0;
  }

 private:
  static constexpr std::size_t kPeriod = 251;
  std::string block_;
};

}  // namespace corvex::bench
