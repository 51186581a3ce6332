/*
 * Makes ids by counting up from a random 64-bit start; the atomic counter gives concurrent callers
 * different ids without a lock.
 */
#include "tunnel/connection_id.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace corvex::tunnel {

namespace {

std::uint64_t randomStart() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::string newConnectionId() {
  static std::atomic<std::uint64_t> next{randomStart()};
  const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  // Sixteen digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace corvex::tunnel
