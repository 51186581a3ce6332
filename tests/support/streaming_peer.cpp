// Peers that send and receive at the same time.
#include "support/streaming_peer.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/net.hpp"
#include "support/tls_conn.hpp"
#include "support/tls_peer.hpp"

namespace corvex::test {

namespace {

// Runs plain or TLS connections that carry data in both directions at once, with StreamingServer
// as the accepting side and runScript as a client that follows fixed steps. Sockets are
// non-blocking: the loops try ioStep, collect the poll events it asks for, and wait in waitFor
// only when nothing moved. The server gives an accepted connection its own worker in stream(),
// which adds the size and checksum of the received bytes to completed_ after a full exchange. That
// list is shared under mutex_, and completed() waits for it on ended_.
void makeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Ends the sending side: close_notify on TLS, then FIN.
void endSending(Conn& c) {
  if (c.ssl) {
    // A single call sends close_notify without waiting for the peer's, so data can still be read
    // afterwards.
    SSL_shutdown(c.ssl);
    // OpenSSL keeps errors in a queue per thread; one left here could make a later SSL_get_error
    // misjudge another call.
    ERR_clear_error();
  }
  ::shutdown(c.fd, SHUT_WR);
}

// Waits for what the last steps asked for; false once the deadline passed
// or the connection is gone with nothing left to read.
bool waitFor(const Conn& c, short events, Clock::time_point deadline) {
  const int left = remainingMs(deadline);
  if (left == 0) return false;
  pollfd p{c.fd, events, 0};
  // A wait lasts at most 200 ms. A time-out leaves revents at 0 and returns true, so the caller
  // tries again and checks its deadline.
  if (::poll(&p, 1, std::min(left, 200)) < 0) return false;
  // After a hang-up, POLLIN means that unread bytes or the end of stream are still there to
  // collect.
  return (p.revents & (POLLERR | POLLHUP)) == 0 || (p.revents & POLLIN) != 0;
}

}  // namespace

StreamingServer::StreamingServer(std::string reply, const CertFiles* cert, bool closeAfterReply)
    : reply_(std::move(reply)), closeAfterReply_(closeAfterReply) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer gone early fails the write instead
  if (cert != nullptr) ctx_ = serverContext(*cert, "streaming server");
  listenFd_ = listenOnLoopback(port_, "streaming server");
  thread_ = std::thread([this] { serve(); });
}

StreamingServer::~StreamingServer() {
  {
    // serve() reads stop_ under the same mutex.
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  // stream() does not look at stop_, so this waits for open connections to finish. The TLS context
  // is freed afterwards because workers create their SSL objects from it.
  for (auto& w : workers_) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<Received> StreamingServer::completed(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On time-out the list is returned as it stands, so the caller must check its size. Entries are
  // never removed, which makes count a total since the start.
  ended_.wait_for(lock, timeout, [&] { return completed_.size() >= count; });
  return completed_;
}

void StreamingServer::serve() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd >= 0) workers_.emplace_back([this, fd] { stream(fd); });
  }
}

void StreamingServer::stream(int fd) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  Conn c;
  c.fd = fd;
  makeNonBlocking(fd);
  // The server speaks TLS exactly when the constructor made a context from a certificate.
  if (ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    SSL_set_accept_state(c.ssl);
    if (!handshake(c, deadline)) return;
  }
  std::string got;
  std::size_t sent = 0;
  bool peerEnded = false;
  char buf[65536];
  // Once the reply has left and the peer has acknowledged all of it (so
  // that the close below cannot take back bytes still on their way).
  const auto replyDelivered = [&] {
    int unacknowledged = 0;
    return sent == reply_.size() && ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 &&
           unacknowledged == 0;
  };
  bool ending = false;
  // Without closeAfterReply_ the loop ends once the peer has ended and the reply has been sent.
  // With it, the way out is the replyDelivered() break below.
  while (remainingMs(deadline) > 0 && !(peerEnded && sent == reply_.size() && !closeAfterReply_)) {
    // The flag lets endSending run just once, while reading goes on until the peer has
    // acknowledged the reply.
    if (closeAfterReply_ && sent == reply_.size() && !ending) {
      endSending(c);
      ending = true;
    }
    if (ending && replyDelivered()) break;
    short wantRead = 0;
    short wantWrite = 0;
    bool moved = false;
    if (!peerEnded) {
      const int n = ioStep(c, buf, sizeof buf, false, wantRead);
      if (n == -1) break;
      if (n == 0) peerEnded = true;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      // The end of stream counts as movement too, so the loop condition is tested again before any
      // wait.
      moved = n >= 0;
    }
    if (sent < reply_.size()) {
      // Limits a step to 64 KiB, so reading gets a turn in between: a reply of 100000 bytes needs
      // at least two steps, of 65536 and 34464 bytes.
      const int chunk = static_cast<int>(std::min<std::size_t>(reply_.size() - sent, 65536));
      const int w = ioStep(c, reply_.data() + sent, chunk, true, wantWrite);
      if (w == -1) break;
      if (w > 0) sent += static_cast<std::size_t>(w);
      moved = moved || w > 0;
    }
    // Both wishes are combined because a TLS read may need the socket writable and a TLS write may
    // need it readable.
    if (!moved && !waitFor(c, static_cast<short>(wantRead | wantWrite), deadline)) break;
  }
  if (closeAfterReply_) {
    // A connection that broke off or ran out of time leaves no entry, so completed() counts full
    // exchanges only.
    if (!ending || !replyDelivered()) return;
  } else {
    if (!peerEnded || sent < reply_.size()) return;
    endSending(c);
  }
  const std::lock_guard lock(mutex_);
  completed_.push_back({got.size(), checksum(got)});
  ended_.notify_all();
}

ScriptResult runScript(int port, bool tls, const std::string& upload,
                       const std::vector<ScriptStep>& steps, int timeoutMs) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ScriptResult result;
  Conn c;
  c.fd = connectLoopback(port, 5000);
  if (c.fd < 0) return result;
  makeNonBlocking(c.fd);
  if (tls && !clientHandshake(c, deadline)) return result;
  result.connected = true;
  std::size_t sent = 0;
  char buf[65536];
  for (const ScriptStep& step : steps) {
    const bool write = step.kind == ScriptStep::Write;
    // A write step is cut to what is left of the upload: with 10 bytes, 6 of them sent, a step of
    // 8 writes 4.
    std::size_t left = write ? std::min(step.bytes, upload.size() - sent) : step.bytes;
    while (left > 0) {
      char* at = write ? const_cast<char*>(upload.data()) + sent : buf;
      const int size = static_cast<int>(std::min<std::size_t>(left, sizeof buf));
      short want = 0;
      const int n = ioStep(c, at, size, write, want);
      // An end of stream inside a read step stops the script; stepsDone then tells how many steps
      // were finished, and ended stays false.
      if (n == -1 || (n == 0 && !write)) return result;
      if (n > 0) {
        left -= static_cast<std::size_t>(n);
        if (write) sent += static_cast<std::size_t>(n);
        if (!write) result.received.append(buf, static_cast<std::size_t>(n));
      } else if (!waitFor(c, want, deadline)) {
        return result;
      }
    }
    ++result.stepsDone;
  }
  endSending(c);
  // Collects whatever arrives after the last step into the same received string.
  while (remainingMs(deadline) > 0) {
    short want = 0;
    const int n = ioStep(c, buf, sizeof buf, false, want);
    // Set only for an end of stream, which sets it apart from an error or the deadline.
    if (n == 0) result.ended = true;
    if (n == 0 || n == -1) break;
    if (n > 0) {
      result.received.append(buf, static_cast<std::size_t>(n));
    } else if (!waitFor(c, want, deadline)) {
      break;
    }
  }
  return result;
}

}  // namespace corvex::test
