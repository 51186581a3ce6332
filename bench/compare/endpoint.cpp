// One end of a load connection, plain or TLS, over a non-blocking socket.
#include "compare/endpoint.hpp"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvex::bench {

namespace {

// With a single suite on the load side, its TLS connections cannot settle on different ciphers, so
// both proxies face the same encryption work.
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

// Reports the oldest queued error and empties the rest: the queue belongs to the thread, and a
// leftover entry would make SSL_get_error misjudge a later call.
std::string libraryError(const std::string& what) {
  char text[256] = "no detail";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// The caller owns the returned context; client() and server() wrap it at once, so their error
// returns free it.
Result<SSL_CTX*> newContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return Error{libraryError("SSL_CTX_new")};
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A write may end after part of the bytes, and a retry may pass them from another address, as
  // when a buffer has moved in between.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_ciphersuites(ctx, kSuite) != 1) {
    SSL_CTX_free(ctx);
    return Error{libraryError("TLS 1.3 suite")};
  }
  return ctx;
}

}  // namespace

Result<TlsContext> TlsContext::client(const std::string& caPath) {
  auto ctx = newContext(TLS_client_method());
  if (!ctx) return ctx.error();
  TlsContext context(*ctx, false);
  if (SSL_CTX_load_verify_locations(*ctx, caPath.c_str(), nullptr) != 1) {
    return Error{libraryError("CA " + caPath)};
  }
  SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER, nullptr);
  // Every new connection makes a full handshake: no session is kept.
  SSL_CTX_set_session_cache_mode(*ctx, SSL_SESS_CACHE_OFF);
  return context;
}

Result<TlsContext> TlsContext::server(const std::string& certPath, const std::string& keyPath) {
  auto ctx = newContext(TLS_server_method());
  if (!ctx) return ctx.error();
  TlsContext context(*ctx, true);
  // The certificate goes first: loading the key then also checks that the two belong together.
  if (SSL_CTX_use_certificate_chain_file(*ctx, certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(*ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error{libraryError("certificate " + certPath)};
  }
  // Like a backend on the library's defaults, it hands out tickets (kept by
  // no cache of its own: they carry the session), so a proxy that keeps
  // sessions resumes its next connection.
  SSL_CTX_set_session_cache_mode(*ctx, SSL_SESS_CACHE_OFF);
  return context;
}

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Takes over the descriptor. A null context makes a plain connection.
Endpoint::Endpoint(int fd, const TlsContext* tls) : fd_(fd) {
  if (tls == nullptr) return;
  ssl_ = SSL_new(tls->get());
  if (ssl_ == nullptr) return;  // the handshake then fails
  SSL_set_fd(ssl_, fd);
  if (tls->isServer()) {
    SSL_set_accept_state(ssl_);
  } else {
    // The first call sets the name the peer's certificate must carry, the second the server name
    // sent in the hello; both must precede the handshake.
    SSL_set1_host(ssl_, "localhost");
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_connect_state(ssl_);
  }
}

Endpoint::~Endpoint() {
  // SSL_set_fd leaves the descriptor's ownership here, so freeing the session does not close it.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Must directly follow the failed call, whose result and error queue it reads.
Io Endpoint::sslStatus(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    default:
      ERR_clear_error();
      return Io::Failed;
  }
}

// Called again after each wait until it gives Done.
Io Endpoint::handshake() {
  if (ready()) return Io::Done;
  if (ssl_ == nullptr) return Io::Failed;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshaken_ = true;
    return Io::Done;
  }
  return sslStatus(result);
}

// On a plain socket the span must not be empty, since a read of zero bytes would look like a
// closed peer.
IoResult Endpoint::read(std::span<char> into) {
  if (ssl_ == nullptr) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) return {Io::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Closed, 0};
    return {errno == EAGAIN ? Io::WantRead : Io::Failed, 0};
  }
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  if (result == 1) return {Io::Done, n};
  return {sslStatus(result), 0};
}

// May take fewer bytes than given; the caller sends the rest.
IoResult Endpoint::write(std::span<const char> bytes) {
  if (ssl_ == nullptr) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return {Io::Done, static_cast<std::size_t>(n)};
    return {errno == EAGAIN ? Io::WantWrite : Io::Failed, 0};
  }
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (result == 1) return {Io::Done, n};
  return {sslStatus(result), 0};
}

// Meant for the two waiting states: anything but WantWrite maps to EPOLLIN. A TLS write can want a
// read, so the status decides, not the operation.
std::uint32_t eventsFor(Io status) { return status == Io::WantWrite ? EPOLLOUT : EPOLLIN; }

}  // namespace corvex::bench
