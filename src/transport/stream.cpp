// One byte-stream type for the relay: a TCP socket, or TLS over one.
#include "transport/stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tls/verify.hpp"
#include "transport/socket_family.hpp"

namespace corvex::transport {

namespace {

Error systemError(int code) { return Error{std::strerror(code), code}; }

int clampToInt(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// What a recv(2) that returned `result` found of the socket.
SocketRead plainRead(ssize_t result, std::size_t asked) {
  if (result > 0)
    return static_cast<std::size_t>(result) < asked ? SocketRead::Short : SocketRead::Full;
  if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SocketRead::WouldBlock;
  return SocketRead::Ended;
}

StepResult plainStep(ssize_t result, Step wouldBlock) {
  if (result > 0) return {Step::Done, static_cast<std::size_t>(result), {}};
  if (result == 0) return {Step::End, 0, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {wouldBlock, 0, {}};
  return {Step::Failed, 0, systemError(errno)};
}

}  // namespace

Result<ByteStream> ByteStream::plain(asio::ip::tcp::socket socket, NoDelay noDelay) {
  std::error_code ec;
  // A dialled socket is non-blocking already; the switch is a system call.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  // A socket file's stream has no Nagle delay to turn off and refuses the
  // option, which is TCP's own; asked only then, so a TCP stream pays no
  // extra system call.
  if (!ec && noDelay == NoDelay::ToSet) {
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec && isUnixSocket(socket.native_handle())) ec.clear();
  }
  if (ec) return Error{ec.message(), ec.value()};
  return ByteStream(std::move(socket));
}

Result<ByteStream> ByteStream::tls(asio::ip::tcp::socket socket, const TlsContext& context,
                                   TlsRole role, NoDelay noDelay) {
  auto made = plain(std::move(socket), noDelay);
  if (!made) return made;
  ByteStream stream = std::move(*made);
  stream.ssl_.reset(SSL_new(context.ctx.get()));
  if (!stream.ssl_) return Error{tls::newestOpenSslError("cannot create a TLS session")};
  SSL* ssl = stream.ssl_.get();
  stream.transport_ = std::make_unique<TlsTransport>(stream.fd());
  if (Status failed = stream.transport_->attachTo(ssl)) return *failed;
  // Reading ahead takes every record the socket holds in one call instead
  // of two calls (header, then body) per record.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  // Partial writes let the relay hand over what it has; moving buffers let
  // a retried write come from a different copy of the same bytes; released
  // buffers keep idle sessions small.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  // A peer that closes TCP without close_notify ends its stream like a
  // plain one does; the relay passes the end on either way.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (role == TlsRole::Server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  if (context.prepare) {
    if (Status failed = context.prepare(ssl)) return *failed;
  }
  return stream;
}

ByteStream::~ByteStream() = default;

bool ByteStream::hasBuffered() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

bool ByteStream::mayReadMore() const {
  // A plain read that came back short emptied the socket, and a plain
  // stream's wait to read re-arms it, which tells of an end behind the bytes.
  return hasBuffered() || (ssl_ && !drain_.mayWait(Readiness::Read));
}

template <class Call>
int ByteStream::throughTls(Call call) {
  ERR_clear_error();
  errno = 0;
  transport_->forgetReads();
  const int result = call(ssl_.get());
  // No system call here: errno stays what the call left.
  if (const std::optional<SocketRead> read = transport_->lastRead()) {
    drain_.afterRead(socket_, *read);
  }
  return result;
}

StepResult ByteStream::tlsStep(int result, const char* action) {
  if (result > 0) return {Step::Done, static_cast<std::size_t>(result), {}};
  const int saved = errno;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return {Step::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::End, 0, {}};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved == 0) return {Step::End, 0, {}};
      return {Step::Failed, 0, systemError(saved)};
    default:
      return {Step::Failed, 0, Error{tls::newestOpenSslError(action)}};
  }
}

StepResult ByteStream::readSome(std::span<char> into) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(fd(), into.data(), into.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      drain_.afterRead(socket_, plainRead(n, into.size()));
      return plainStep(n, Step::WantRead);
    }
  }
  const int result =
      throughTls([into](SSL* ssl) { return SSL_read(ssl, into.data(), clampToInt(into.size())); });
  const StepResult step = tlsStep(result, "TLS read failed");
  // Reading can make records of its own (an answer to a key update, an
  // alert); they leave now if the socket takes them, or before this stream
  // next waits (see waitFor).
  if (transport_->pending()) (void)flushStep();
  return step;
}

StepResult ByteStream::writeSome(std::span<const char> from) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::send(fd(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      const StepResult step =
          n == 0 ? StepResult{Step::WantWrite, 0, {}} : plainStep(n, Step::WantWrite);
      // A short write found the socket full as EAGAIN does.
      if (step.step == Step::WantWrite || (step.step == Step::Done && step.bytes < from.size())) {
        drain_.afterWriteFull(socket_);
      }
      return step;
    }
  }
  // Records still waiting go first: the stream queues one block at most, so
  // a peer that does not read holds back this direction, not our memory.
  if (transport_->pending()) {
    const StepResult flushed = flushStep();
    if (flushed.step != Step::Done) return flushed;
  }
  // One record a call (with partial writes on, SSL_write returns after each
  // one anyway), as many as the block holds, so that they leave together.
  std::size_t taken = 0;
  StepResult step;
  while (taken < from.size() && transport_->room() >= kMaxRecordBytes) {
    const std::span<const char> record =
        from.subspan(taken, std::min(from.size() - taken, kMaxPlainRecord));
    const int result = throughTls([record](SSL* ssl) {
      return SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    });
    step = tlsStep(result, "TLS write failed");
    if (step.step != Step::Done) break;
    taken += step.bytes;
  }
  // A write can only end in an error: the peer's close_notify does not stop
  // our direction, but a session that is shut down cannot carry more data.
  if (step.step == Step::End) return {Step::Failed, 0, Error{"TLS session closed"}};
  if (step.step == Step::Failed || taken == 0) return step;
  // What the socket does not take now waits in the output; the writer sends
  // it before it writes more.
  if (const StepResult sent = flushStep(); sent.step == Step::Failed) return sent;
  return {Step::Done, taken, {}};
}

StepResult ByteStream::flushStep() {
  if (!transport_ || !transport_->pending()) return {Step::Done, 0, {}};
  if (!transport_->flush()) return {Step::Failed, 0, systemError(errno)};
  if (!transport_->pending()) return {Step::Done, 0, {}};
  drain_.afterWriteFull(socket_);
  return {Step::WantWrite, 0, {}};
}

void ByteStream::queueAheadOfTls(std::span<const char> bytes) {
  transport_->append(bytes.data(), bytes.size());
}

StepResult ByteStream::handshakeStep() {
  if (!ssl_) return {Step::Done, 0, {}};
  const int result = throughTls(SSL_do_handshake);
  // The last flight (and a server's session tickets) may still wait.
  if (result == 1) return flushStep();
  StepResult step = tlsStep(result, "TLS handshake failed");
  if (step.step == Step::End) {
    return {Step::Failed, 0, Error{"connection closed during the TLS handshake"}};
  }
  // OpenSSL's own text only says that verification failed; the reason is
  // what the user needs.
  const long verified = SSL_get_verify_result(ssl_.get());
  if (step.step == Step::Failed && tls::peerNotAllowed(ssl_.get())) {
    step.error.text = "peer not allowed";
  } else if (step.step == Step::Failed && verified != X509_V_OK) {
    step.error.text += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
  }
  return step;
}

StepResult ByteStream::closeWriteStep() {
  if (ssl_ && SSL_is_init_finished(ssl_.get()) && !closeNotifyQueued_) {
    // SSL_shutdown is called once, only to queue close_notify: a call after
    // that would read, and throw away, data of the other direction while
    // waiting for the peer's.
    ERR_clear_error();
    if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) == 0) (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
    closeNotifyQueued_ = true;
  }
  // The TCP end follows close_notify (and every record before it) so that
  // peers waiting for end of stream see it too.
  if (const StepResult flushed = flushStep(); flushed.step != Step::Done) return flushed;
  if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN) {
    return {Step::Failed, 0, systemError(errno)};
  }
  return {Step::Done, 0, {}};
}

void ByteStream::abort(bool endSending) {
  aborted_ = true;
  std::error_code ignored;
  if (socket_.is_open()) {
    // Not SHUT_RD: the kernel would then report every later read as an end
    // of stream while the peer's bytes still arrive, and the close that
    // follows would answer them with a reset.
    if (endSending) ::shutdown(fd(), SHUT_WR);
    socket_.cancel(ignored);
  }
}

void ByteStream::close() {
  ssl_.reset();
  transport_.reset();
  std::error_code ignored;
  socket_.close(ignored);
}

void ByteStream::closeWithReset() {
  if (socket_.is_open()) {
    const linger reset{1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close();
}

}  // namespace corvex::transport
