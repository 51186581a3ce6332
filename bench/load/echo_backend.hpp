// The backend the load tool runs itself: an epoll echo server on loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/error.hpp"

namespace corvex::bench {

/// Sends every connection back what it sends, on one thread, so that a
/// thousand idle connections cost it no threads. Once a client has
/// half-closed and everything is echoed, the connection is closed, which
/// passes the end back through the tunnel.
class EchoBackend {
 public:
  static Result<std::unique_ptr<EchoBackend>> start();
  /// Stops the thread and closes every connection.
  ~EchoBackend();
  EchoBackend(const EchoBackend&) = delete;
  EchoBackend& operator=(const EchoBackend&) = delete;

  int port() const { return port_; }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  EchoBackend(int listenFd, int port, int wakeFd);
  void serve();

  int listenFd_;
  int port_;
  int wakeFd_;  // an eventfd that ends the loop
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace corvex::bench
