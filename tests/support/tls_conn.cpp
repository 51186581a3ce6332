// One non-blocking test connection, plain or TLS.
#include "support/tls_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace corvex::test {

// Wraps a socket and an optional OpenSSL session so that plain and TLS traffic go through the same
// non-blocking steps. handshake() waits in poll by itself until a deadline, while ioStep() tries
// once and leaves the waiting to its caller through `want`. The session does not own the
// descriptor it was given, so the destructor frees the one and closes the other.
Conn::~Conn() {
  if (ssl) SSL_free(ssl);
  if (fd >= 0) ::close(fd);
}

SSL_CTX* serverContext(const CertFiles& cert, const char* who) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error(std::string(who) + " cannot load its certificate");
  }
  readyForSharing(ctx);
  return ctx;
}

void readyForSharing(SSL_CTX* ctx) {
  // Purpose -1 tests nothing; the call is made only because it computes the cached extensions.
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(cert, -1, 0);
    }
  }
}

bool clientHandshake(Conn& c, Clock::time_point deadline) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c.ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  SSL_set_fd(c.ssl, c.fd);
  SSL_set_connect_state(c.ssl);
  return handshake(c, deadline);
}

int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait for ever, so a passed deadline gives 0.
  return left > 0 ? static_cast<int>(left) : 0;
}

int ioStep(Conn& c, char* buf, int size, bool write, short& want) {
  want = write ? POLLOUT : POLLIN;
  if (!c.ssl) {
    const ssize_t n = write ? ::send(c.fd, buf, size, MSG_NOSIGNAL) : ::recv(c.fd, buf, size, 0);
    if (n > 0 || (n == 0 && !write)) return static_cast<int>(n);
    if (n == 0) return -2;
    return (errno == EAGAIN || errno == EINTR) ? -2 : -1;
  }
  const int n = write ? SSL_write(c.ssl, buf, size) : SSL_read(c.ssl, buf, size);
  if (n > 0) return n;
  // TLS may need the opposite direction, such as a read that must first write, so `want` follows
  // OpenSSL's answer and not the `write` argument.
  switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ:
      want = POLLIN;
      return -2;
    case SSL_ERROR_WANT_WRITE:
      want = POLLOUT;
      return -2;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      // The error queue belongs to the thread, and an entry left in it would spoil the next
      // SSL_get_error on another connection.
      ERR_clear_error();
      return -1;
  }
}

bool handshake(Conn& c, Clock::time_point deadline) {
  for (;;) {
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) return true;
    const int e = SSL_get_error(c.ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) return false;
  }
}

}  // namespace corvex::test
