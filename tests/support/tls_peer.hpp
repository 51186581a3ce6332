// Loopback TLS peers for tests, on OpenSSL directly: a client that sends a
// text and reads the answer, and a threaded TLS echo server.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"

namespace corvex::test {

struct TlsClientOptions {
  bool tls = true;                           // false: plain TCP, same exchange
  const CertFiles* cert = nullptr;           // client certificate, if any
  std::vector<const CertFiles*> extraChain;  // sent after the client certificate
  std::string serverName;                    // SNI, if any
  std::size_t holdOpenUntil = 0;  // end the sending side only once this many bytes came back
};

struct Exchange {
  bool connected = false;
  std::string received;
  bool closeNotify = false;  // the server ended its side with close_notify
};

/// Connects to 127.0.0.1:port, sends `data` while reading whatever comes
/// back, then ends its sending side (close_notify and FIN on TLS) and reads
/// until the peer's end of stream, an error, or `timeoutMs` in all. The
/// client does not verify the server.
Exchange exchange(int port, const std::string& data, const TlsClientOptions& options = {},
                  int timeoutMs = 20000);

/// A TLS echo server on 127.0.0.1 in threads of the test process: every
/// connection gets back what it sends, and ends its side (close_notify and
/// FIN) once the client has ended its own.
class TlsEchoServer {
 public:
  /// Presents `cert`; with `clientCaFile` it requires a client certificate
  /// signed by that CA.
  explicit TlsEchoServer(const CertFiles& cert, const std::string& clientCaFile = "");
  ~TlsEchoServer();
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  /// From now on connections are read and what they send is thrown away:
  /// a backend that takes everything as fast as it comes.
  void discardInsteadOfEcho() { discard_ = true; }

 private:
  void serve();
  void echo(int fd);
  void* ctx_ = nullptr;  // SSL_CTX, kept out of this header
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<bool> discard_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

/// FNV-1a over `data`: a short stand-in for megabytes in failure messages.
std::uint64_t checksum(const std::string& data);

}  // namespace corvex::test
