// One accepted client: dial the backend, then relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "transport/stream.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// An accepted socket on its way from the accept loop to its connection
/// task. Owns the descriptor (fresh from accept4: non-blocking already)
/// until the task adopts it, so a task that never runs does not leak it.
class AcceptedSocket {
 public:
  /// `noDelay`: whether the socket took Nagle's delay off from its listener.
  AcceptedSocket(asio::ip::tcp protocol, int fd, transport::ByteStream::NoDelay noDelay)
      : protocol_(protocol), fd_(fd), noDelay_(noDelay) {}
  AcceptedSocket(AcceptedSocket&& other) noexcept
      : protocol_(other.protocol_), fd_(other.fd_), noDelay_(other.noDelay_) {
    other.fd_ = -1;
  }
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket();

  /// The socket on `executor`; the descriptor is closed on failure.
  Result<asio::ip::tcp::socket> adopt(const asio::any_io_executor& executor);
  transport::ByteStream::NoDelay noDelay() const { return noDelay_; }

 private:
  asio::ip::tcp protocol_;
  int fd_;
  transport::ByteStream::NoDelay noDelay_;
};

/// Serves one client: dials the backend within the dial limit (through TLS
/// when the connect side asks for it), warns "Failed to dial to backend
/// server: %s." and closes the client when that fails, and otherwise relays
/// until both directions are over or the relay has been idle for the
/// tunnel's idle time. A TLS client's handshake runs after the dial, or
/// before it with handshake-first, and within handshake-timeout when one is
/// set; a failed or late handshake closes the client and any backend. The TLS
/// contexts in use when the client arrived stay with it to the end. `ticket` counts the connection
/// as a live relay of the tunnel until it ends.
asio::awaitable<void> handleConn(AcceptedSocket client, RelayTicket ticket,
                                 std::shared_ptr<const TunnelState> state);

}  // namespace corvex::tunnel
