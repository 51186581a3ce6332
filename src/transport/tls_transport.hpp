// What a TLS session reads and writes through: the socket, read ahead, and
// records gathered and sent together.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "transport/readiness.hpp"
#include "transport/sizes.hpp"

namespace corvex::transport {

/// The transport under one TLS session.
///
/// Reading: OpenSSL reads ahead straight from the socket; the transport
/// notes what its last read from the socket found, so that the stream knows
/// when the socket is empty and a wait may follow, instead of asking again
/// only to learn that nothing is left.
///
/// Writing: encrypted records on their way to the socket. OpenSSL writes each
/// record with its own call; collecting them here lets one send(2) carry all
/// the records of one SSL_write (a write into a local socket costs a wake-up
/// of the reader, whatever its size). The block that holds them is borrowed
/// from the worker only while bytes wait in it, so an idle stream holds none.
///
/// The transport takes every record OpenSSL hands it, and its flush never
/// asks OpenSSL to retry: a session never holds half a record of its own, so
/// reading goes on while output waits for the peer to take it, and records
/// a read makes (an answer to a key update, an alert) simply join the queue.
/// How much waits is the writer's to bound (see room()).
class TlsTransport {
 public:
  explicit TlsTransport(int fd) : fd_(fd) {}
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;
  ~TlsTransport();

  /// Makes this the transport of `ssl`. Fails only when OpenSSL cannot make
  /// its objects.
  Status attachTo(SSL* ssl);

  /// What the last read from the socket since forgetReads found; nothing
  /// when OpenSSL did not read from it.
  std::optional<SocketRead> lastRead() const { return lastRead_; }
  void forgetReads() { lastRead_.reset(); }
  void noteRead(SocketRead read) { lastRead_ = read; }

  bool pending() const { return begin_ < end_; }
  /// Bytes that can still be queued without growing the block.
  std::size_t room() const;
  /// Sends what waits, as far as the socket takes it. Returns false on a
  /// socket error (errno tells which); true otherwise, with pending() telling
  /// whether bytes are left for a writable socket.
  bool flush();
  /// Queues `size` bytes; a block too small for them is replaced by a
  /// larger one.
  void append(const char* data, std::size_t size);
  /// Drops whatever waits (the stream is being torn down).
  void discard();

 private:
  void makeRoom(std::size_t size);
  void giveBackBlock();

  int fd_;
  std::unique_ptr<char[]> block_;
  std::size_t capacity_ = 0;  // of block_
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<SocketRead> lastRead_;
};

}  // namespace corvex::transport
