// Loopback TLS peers for tests, on OpenSSL directly.
#include "support/tls_peer.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/net.hpp"
#include "support/tls_conn.hpp"

namespace corvex::test {

namespace {

// Runs both ends of loopback exchanges for tests. exchange() drives one non-blocking connection
// from a single loop that reads before it writes, so a peer that streams back while it is being
// written to does not stall it. TlsEchoServer instead gives each accepted connection a thread with
// blocking calls and short time-outs; the threads share one SSL_CTX and the atomic flags for
// stopping and discarding. Its accept thread alone appends to the worker list, which the
// destructor touches only after joining that thread.
SSL_CTX* clientContext(const TlsClientOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (options.cert) {
    SSL_CTX_use_certificate_file(ctx, options.cert->certPath.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, options.cert->keyPath.c_str(), SSL_FILETYPE_PEM);
    for (const CertFiles* extra : options.extraChain) {
      BIO* bio = BIO_new_file(extra->certPath.c_str(), "r");
      // The context takes ownership of the parsed certificate, so only the BIO is freed here.
      SSL_CTX_add_extra_chain_cert(ctx, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
    }
  }
  return ctx;
}

}  // namespace

Exchange exchange(int port, const std::string& data, const TlsClientOptions& options,
                  int timeoutMs) {
  // OpenSSL writes with write(2): a peer gone early must fail the write,
  // not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Exchange result;
  Conn c;
  c.fd = connectLoopback(port, 5000);
  if (c.fd < 0) return result;
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  SSL_CTX* ctx = nullptr;
  if (options.tls) {
    ctx = clientContext(options);
    c.ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session keeps its own reference
    SSL_set_fd(c.ssl, c.fd);
    if (!options.serverName.empty()) SSL_set_tlsext_host_name(c.ssl, options.serverName.c_str());
    SSL_set_connect_state(c.ssl);
    if (!handshake(c, deadline)) return result;
  }
  result.connected = true;

  // ioStep() takes a non-const buffer for both directions, hence the copy of `data`.
  std::string out = data;
  std::size_t sent = 0;
  bool closedWrite = false;
  char buf[65536];
  while (remainingMs(deadline) > 0) {
    // With `holdOpenUntil` 0 the sending side ends as soon as all data is sent; with 100 it stays
    // open until 100 bytes have come back or the loop ends for another reason.
    if (sent == out.size() && !closedWrite && result.received.size() >= options.holdOpenUntil) {
      if (c.ssl) SSL_shutdown(c.ssl);  // close_notify; reading goes on
      ::shutdown(c.fd, SHUT_WR);
      closedWrite = true;
    }
    short wantRead = POLLIN;
    const int n = ioStep(c, buf, sizeof buf, false, wantRead);
    if (n == 0) result.closeNotify = c.ssl != nullptr;
    if (n == 0 || n == -1) return result;
    if (n > 0) {
      result.received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Stays 0 once everything is sent, so that poll then waits for incoming data alone and does
    // not spin on a writable socket.
    short wantWrite = 0;
    if (sent < out.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - sent, 16384));
      // After -2, OpenSSL expects the same write again; `sent` and `out` are unchanged then, so
      // the next attempt repeats the same bytes and length.
      const int w = ioStep(c, out.data() + sent, chunk, true, wantWrite);
      if (w == -1) return result;
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
        continue;
      }
    }
    pollfd p{c.fd, static_cast<short>(wantRead | wantWrite), 0};
    if (::poll(&p, 1, std::min(remainingMs(deadline), 200)) < 0) return result;
  }
  return result;
}

TlsEchoServer::TlsEchoServer(const CertFiles& cert, const std::string& clientCaFile) {
  ::signal(SIGPIPE, SIG_IGN);  // as in exchange()
  SSL_CTX* ctx = serverContext(cert, "TLS echo server");
  if (!clientCaFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, clientCaFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // serverContext() readied the context before the client CA was loaded, so the store is gone
    // through again before any thread starts.
    readyForSharing(ctx);
  }
  ctx_ = ctx;
  listenFd_ = listenOnLoopback(port_, "TLS echo server");
  thread_ = std::thread([this] { serve(); });
}

TlsEchoServer::~TlsEchoServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  for (auto& w : workers_) w.join();
  // Freed after the last worker has ended, since echo() makes its session from this context.
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsEchoServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) workers_.emplace_back([this, fd] { echo(fd); });
  }
}

// Blocking I/O with short socket time-outs, so that the stop flag is seen.
void TlsEchoServer::echo(int fd) {
  Conn c;
  c.fd = fd;
  timeval tick{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(c.ssl, fd);
  SSL_set_mode(c.ssl, SSL_MODE_AUTO_RETRY);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // A socket time-out shows up as WANT_READ or WANT_WRITE; the call is then repeated unless the
  // server is stopping or 60 seconds have passed.
  auto retry = [&](int r) {
    const int e = SSL_get_error(c.ssl, r);
    return !stop_ && Clock::now() < deadline &&
           (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
  };
  int r;
  while ((r = SSL_accept(c.ssl)) != 1) {
    if (!retry(r)) return;
  }
  ++handshakes_;
  char buf[65536];
  for (;;) {
    const int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) {
      if (retry(n)) continue;
      // The client's close_notify ends up here too, because retry() refuses SSL_ERROR_ZERO_RETURN.
      break;
    }
    if (discard_) continue;
    for (int done = 0; done < n;) {
      const int w = SSL_write(c.ssl, buf + done, n - done);
      if (w > 0) {
        done += w;
      } else if (!retry(w)) {
        return;
      }
    }
  }
  ERR_clear_error();
  SSL_shutdown(c.ssl);
  ::shutdown(fd, SHUT_WR);
}

std::uint64_t checksum(const std::string& data) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char ch : data) hash = (hash ^ ch) * 1099511628211ull;
  return hash;
}

}  // namespace corvex::test
