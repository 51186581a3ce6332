// One accepted client: dial the backend, then relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// Serves one client: dials the backend within the dial limit (through TLS
/// when the connect side asks for it), warns "Failed to dial to backend
/// server: %s." and closes the client when that fails, and otherwise relays
/// until both directions are over.
/// `client` belongs to the worker the task runs on.
asio::awaitable<void> handleConn(asio::ip::tcp::socket client,
                                 std::shared_ptr<const TunnelState> state);

}  // namespace corvex::tunnel
