// The sizes the data path works in, named once: they decide how many system
// calls a megabyte costs and how much memory a busy connection borrows.
#pragma once

#include <openssl/ssl3.h>

#include <cstddef>

namespace corvex::transport {

/// The bytes one copy step moves at most: the per-thread read buffer, one
/// splice(2) call (the default pipe capacity).
inline constexpr std::size_t kChunkBytes = 64 * 1024;

/// Bytes one direction moves before the other connections of its worker get
/// their turn: enough to keep bulk transfers in large batches, small enough
/// that one busy connection cannot hold the worker.
inline constexpr std::size_t kTurnBytes = 256 * 1024;

/// The most bytes one TLS record carries, and the most it takes on the wire.
inline constexpr std::size_t kMaxPlainRecord = SSL3_RT_MAX_PLAIN_LENGTH;
inline constexpr std::size_t kMaxRecordBytes =
    SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;

/// A TLS stream's read-ahead: four full records, what a busy peer sends
/// between two reads.
inline constexpr std::size_t kReadAheadBytes = 4 * kMaxRecordBytes;

/// The block a TLS stream gathers its records in before one send: the four
/// full records of one chunk.
inline constexpr std::size_t kOutputBlockBytes = 4 * kMaxRecordBytes;

/// Output blocks each worker keeps between uses, so that a busy stream does
/// not allocate on every write; beyond this they go back to the heap.
inline constexpr std::size_t kKeptOutputBlocks = 16;

/// Idle pipes each worker keeps for splice(2).
inline constexpr std::size_t kKeptIdlePipes = 64;

}  // namespace corvex::transport
