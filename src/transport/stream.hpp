// One byte-stream type for the relay: a TCP socket, or TLS over one.
//
// A socket file's stream (AF_UNIX) is held in the same asio::ip::tcp::socket:
// asio keeps nothing of the protocol but a label for endpoints, and every
// step here works on the bare descriptor (recv, send, splice, shutdown,
// OpenSSL's reads and writes), which Unix stream sockets take as TCP ones
// do. One type keeps one relay, with its splice and TLS fast paths, for
// both. What only TCP knows (TCP_NODELAY, keep-alive, the peer's address and
// port) is asked for only after isUnixSocket says no.
#pragma once

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

#include "core/error.hpp"
#include "tls/ossl.hpp"
#include "transport/socket_drain.hpp"
#include "transport/tls_context.hpp"
#include "transport/tls_transport.hpp"

namespace corvex::transport {

/// What one non-blocking step did: moved `bytes`, needs the socket readable
/// or writable before it is tried again, reached the peer's end of stream,
/// or failed.
enum class Step { Done, WantRead, WantWrite, End, Failed };

struct StepResult {
  Step step = Step::Done;
  std::size_t bytes = 0;
  Error error;  // set when step is Failed
};

enum class TlsRole { Client, Server };

/// A connection the relay reads and writes without caring whether it is
/// plain or TLS. Every operation is a single non-blocking step; the
/// coroutines in stream_io.hpp wait for the socket between steps. TLS reads
/// ahead straight from the socket, many records per call, and gathers the
/// records it writes into one send (see TlsTransport); OpenSSL's buffers and
/// ours are released once they are empty, so an idle stream holds none.
class ByteStream {
 public:
  /// Whether Nagle's delay is off on the socket already (an accepted socket
  /// takes it from its listener) or is to be turned off.
  enum class NoDelay { ToSet, AlreadySet };

  /// Wraps a connected TCP socket; switches it to non-blocking mode.
  static Result<ByteStream> plain(asio::ip::tcp::socket socket, NoDelay noDelay = NoDelay::ToSet);
  /// Wraps a connected TCP socket in a TLS session made from `context` and
  /// prepared by it. The handshake is not run here.
  static Result<ByteStream> tls(asio::ip::tcp::socket socket, const TlsContext& context,
                                TlsRole role, NoDelay noDelay = NoDelay::ToSet);

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ~ByteStream();

  bool isTls() const { return ssl_ != nullptr; }
  /// The TLS session (nullptr for plain), for per-connection settings.
  SSL* ssl() const { return ssl_.get(); }
  asio::ip::tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

  /// True when bytes can be read without waiting for the socket (TLS
  /// records already decrypted or received).
  bool hasBuffered() const;
  /// After a read that did not fill its buffer: true when another read may
  /// still find bytes without waiting (TLS records at hand, or a socket not
  /// known to be empty: see SocketDrain).
  bool mayReadMore() const;
  /// What the stream's steps found of its socket, for its waits. Every step
  /// here keeps it; a caller that reads or writes the descriptor itself
  /// (splice) tells it.
  SocketDrain& drain() { return drain_; }

  StepResult readSome(std::span<char> into);
  /// Done with the bytes taken. On TLS they may still wait in the stream's
  /// own output (hasPendingOutput) until flushStep hands them to the socket.
  StepResult writeSome(std::span<const char> from);
  /// True while encrypted bytes wait for the socket to take them.
  bool hasPendingOutput() const { return transport_ && transport_->pending(); }
  /// Set while a writer waits for the socket to take bytes: it sends the
  /// waiting output when it can, so a reader need not watch for that.
  bool writerWaiting() const { return writerWaiting_; }
  void setWriterWaiting(bool waiting) { writerWaiting_ = waiting; }
  /// Hands waiting output to the socket: Done when nothing waits any more,
  /// WantWrite while some does, Failed on a socket error.
  StepResult flushStep();
  /// One step of the TLS handshake; plain streams are done at once.
  StepResult handshakeStep();
  /// Bytes for the peer ahead of the session's own (a PROXY header, which
  /// comes before the handshake), on a TLS stream whose handshake has not
  /// begun: they leave in the same send as its first flight.
  void queueAheadOfTls(std::span<const char> bytes);
  /// Ends the sending direction: shutdown(SHUT_WR) on TCP, close_notify on TLS.
  StepResult closeWriteStep();
  /// Stops the relay's use of this stream: every wait on it, now or later,
  /// ends at once. With `endSending`, the sending direction is ended too
  /// (FIN), so that writes to it fail at once. Reading stays possible, so
  /// that a close can still take in what the peer sends (see
  /// closeAfterPeerEnds).
  void abort(bool endSending = true);
  bool aborted() const { return aborted_; }
  /// Releases the session and closes the socket; errors are ignored.
  void close();
  /// Closes with a reset instead of an end of stream, so that the peer
  /// learns that the connection was broken off.
  void closeWithReset();

 private:
  explicit ByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    drain_.start(socket_);
  }
  StepResult tlsStep(int result, const char* action);
  // Runs one OpenSSL call on the session and notes what its reads from the
  // socket found, before anything else can run.
  template <class Call>
  int throughTls(Call call);

  asio::ip::tcp::socket socket_;
  // Declared before the session, whose write side points at it, so that
  // it outlives the session.
  std::unique_ptr<TlsTransport> transport_;
  tls::SslPtr ssl_;
  SocketDrain drain_;
  bool closeNotifyQueued_ = false;  // close_notify is in the output
  bool writerWaiting_ = false;
  bool aborted_ = false;
};

}  // namespace corvex::transport
