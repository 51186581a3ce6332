// Peers that send and receive at the same time, for relays whose two
// directions are both busy: a backend that answers with a stream of its own
// while it reads, and a client that follows a script of writes and reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"

namespace corvex::test {

/// What one connection of a StreamingServer got from its peer.
struct Received {
  std::size_t bytes = 0;
  std::uint64_t checksum = 0;  // as checksum() in tls_peer.hpp
};

/// A backend on 127.0.0.1 (TLS when given a certificate) that, for every
/// connection, sends `reply` at once while it reads everything the peer sends,
/// and ends its own side (close_notify and FIN) once both are done: then the
/// exchange is finished. With `closeAfterReply` it does not wait for the
/// peer's end: once the whole reply has left (acknowledged by the peer) it
/// ends its side and closes, and what the peer still sends meets a reset.
/// Every connection runs in a thread of its own, bounded to 120 seconds.
class StreamingServer {
 public:
  explicit StreamingServer(std::string reply, const CertFiles* cert = nullptr,
                           bool closeAfterReply = false);
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;
  int port() const { return port_; }
  /// What the connections that finished their exchange got, in the order
  /// they ended, once there are `count` of them or `timeout` has passed.
  std::vector<Received> completed(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void serve();
  void stream(int fd);
  std::string reply_;
  bool closeAfterReply_;
  void* ctx_ = nullptr;  // SSL_CTX, kept out of this header; null for plain
  int listenFd_ = -1;
  int port_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Received> completed_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

/// One step of a scripted client: write the next `bytes` of its upload
/// without reading, or read `bytes` without writing.
struct ScriptStep {
  enum Kind { Write, Read } kind;
  std::size_t bytes;
};

struct ScriptResult {
  bool connected = false;
  std::size_t stepsDone = 0;  // steps finished before the end or the time limit
  bool ended = false;         // the peer's end of stream came after the last step
  std::string received;
};

/// Connects to 127.0.0.1:port (TLS when `tls`, without verifying the server),
/// runs `steps` over `upload` in turn, then ends its sending side and reads
/// until the peer's end of stream. Everything within `timeoutMs`.
ScriptResult runScript(int port, bool tls, const std::string& upload,
                       const std::vector<ScriptStep>& steps, int timeoutMs);

}  // namespace corvex::test
