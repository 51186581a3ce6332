// The sending side of a TLS stream: records gathered and sent together.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>

#include "core/error.hpp"

namespace corvex::tunnel {

/// Encrypted records on their way to the socket. OpenSSL writes each record
/// with its own call; collecting them here lets one send(2) carry all the
/// records of one SSL_write (a write into a local socket costs a wake-up of
/// the reader, whatever its size). The block that holds them is borrowed
/// from the worker only while bytes wait in it, so an idle stream holds none.
class TlsOutput {
 public:
  explicit TlsOutput(int fd) : fd_(fd) {}
  TlsOutput(const TlsOutput&) = delete;
  TlsOutput& operator=(const TlsOutput&) = delete;
  ~TlsOutput();

  /// Makes this the write side of `ssl` (the read side stays the socket).
  /// Fails only when OpenSSL cannot make the object.
  Status attachTo(SSL* ssl);

  bool pending() const { return begin_ < end_; }
  /// Sends what waits, as far as the socket takes it. Returns false on a
  /// socket error (errno tells which); true otherwise, with pending() telling
  /// whether bytes are left for a writable socket.
  bool flush();
  /// Takes up to `size` bytes; 0 when the block is full.
  std::size_t append(const char* data, std::size_t size);
  /// Drops whatever waits (the stream is being torn down).
  void discard();

 private:
  void giveBackBlock();

  int fd_;
  std::unique_ptr<char[]> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace corvex::tunnel
