// CRC-32C (Castagnoli), the checksum of PROXY v2 headers.
#pragma once

#include <cstdint>
#include <span>

namespace corvex::wire {

/// The CRC-32C of `bytes` (reflected polynomial 0x82F63B78, initial and
/// final value 0xFFFFFFFF), as the v2 checksum TLV carries it.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

}  // namespace corvex::wire
