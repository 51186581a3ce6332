// One end of a load connection, plain or TLS, over a non-blocking socket.
// The load clients and the backends use the same calls whichever it is.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace corvex::bench {

/// TLS 1.3 with TLS_AES_128_GCM_SHA256 only, for the load side's clients
/// (which check the proxy's certificate against `caPath` and the name
/// "localhost") or its backends (which present `certPath`/`keyPath`).
class TlsContext {
 public:
  static Result<TlsContext> client(const std::string& caPath);
  static Result<TlsContext> server(const std::string& certPath, const std::string& keyPath);
  // Takes the role too: a client context run as a server fails every handshake.
  TlsContext(TlsContext&& other) noexcept : ctx_(other.ctx_), server_(other.server_) {
    other.ctx_ = nullptr;
  }
  TlsContext& operator=(TlsContext&&) = delete;
  ~TlsContext();

  SSL_CTX* get() const { return ctx_; }
  bool isServer() const { return server_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  SSL_CTX* ctx_;
  bool server_;
};

enum class Io { Done, WantRead, WantWrite, Closed, Failed };

struct IoResult {
  Io status = Io::Failed;
  std::size_t bytes = 0;
};

/// Owns the descriptor and, with TLS, the SSL object.
class Endpoint {
 public:
  /// With `tls` null the endpoint is plain; otherwise the handshake is due.
  Endpoint(int fd, const TlsContext* tls);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  int fd() const { return fd_; }
  bool ready() const { return ssl_ == nullptr || handshaken_; }
  /// Done at once for a plain endpoint.
  Io handshake();
  IoResult read(std::span<char> into);
  IoResult write(std::span<const char> bytes);

 private:
  Io sslStatus(int result);

  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

/// The epoll events an endpoint waiting with `status` needs.
std::uint32_t eventsFor(Io status);

}  // namespace corvex::bench
