// One non-blocking test connection, plain or TLS, and the steps the test
// peers build on: a bounded handshake and single reads and writes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

#include "support/certs.hpp"
#include "support/net.hpp"

namespace corvex::test {

using Clock = std::chrono::steady_clock;

/// A socket and, for TLS, its session; both freed with the connection.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

/// Milliseconds left until `deadline`, never below zero.
int remainingMs(Clock::time_point deadline);

/// One read or write: -1 failed; -2 wait for `want` (POLLIN or POLLOUT) and
/// try again; 0 end of stream (reads only); otherwise the bytes moved.
int ioStep(Conn& c, char* buf, int size, bool write, short& want);

/// A server context presenting `cert`; throws std::runtime_error naming
/// `who` when the files cannot be used.
SSL_CTX* serverContext(const CertFiles& cert, const char* who);

/// Fills the extension cache of every certificate `ctx` holds (its own and
/// those of its store). OpenSSL fills it lazily under the certificate's lock
/// while other threads read it without one, so a context whose sessions run
/// on several threads is readied once, before they start.
void readyForSharing(SSL_CTX* ctx);

/// Runs the TLS handshake of a non-blocking connection (either role) until
/// it ends or `deadline` passes; true when it succeeded.
bool handshake(Conn& c, Clock::time_point deadline);

/// Makes `c` a TLS client that does not verify the server, and runs its
/// handshake as handshake() does.
bool clientHandshake(Conn& c, Clock::time_point deadline);

}  // namespace corvex::test
