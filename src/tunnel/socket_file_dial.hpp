// Dialling a backend's socket file.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "core/error.hpp"

namespace corvex::tunnel {

/// Connects to the socket file at `path`, non-blocking. The socket is held
/// as a TCP one (see ByteStream for why). A backend whose backlog is full is
/// tried again after short pauses, for a few seconds at most, as a TCP dial
/// waits for a busy listener; the caller's dial limit still applies. Fails
/// with "socket: <reason>" or "connect: <reason>".
asio::awaitable<Result<asio::ip::tcp::socket>> connectSocketFile(const std::string& path);

}  // namespace corvex::tunnel
