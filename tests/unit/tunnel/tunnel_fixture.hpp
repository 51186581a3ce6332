// Shared pieces of the in-process tunnel tests: records, clients, backends,
// and a capture of the standard error that can be read while it grows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "config/model.hpp"
#include "support/net.hpp"
#include "support/temp_dir.hpp"

namespace corvex::tunnel::fixture {

inline config::Tunnel plainTunnel(int listenPort, int connectPort, int timeout = 0) {
  config::Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = listenPort;
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = connectPort;
  tunnel.Connect.Timeout = timeout;
  return tunnel;
}

using test::exchange;
using test::randomBytes;

/// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Sends the standard error to a file while alive, readable at any time.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.file("stderr")) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const { return test::readFile(path_); }
  bool waitFor(const std::string& needle) const {
    return eventually([&] { return text().find(needle) != std::string::npos; });
  }

 private:
  test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

/// A backend on 127.0.0.1 that serves one connection with `serve` in a thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> serve) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace corvex::tunnel::fixture
