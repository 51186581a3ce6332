// Dialling the backend, plain or TLS, within the dial limit.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "transport/stream.hpp"
#include "tunnel/tls_setup.hpp"

namespace corvex::tunnel {

/// Connects to `address` (an address text) and, with `tls`, runs the client
/// handshake. `timeoutNs` bounds the look-up, the connection and the
/// handshake together: 0 sets no limit, a negative limit fails at once.
/// Fails with a text naming the address and the reason; `handshakeFailed`,
/// when given, is set when the connection was made and its TLS handshake
/// failed (the backend refused us, or we refused it).
asio::awaitable<Result<transport::ByteStream>> dial(const std::string& address,
                                                    std::int64_t timeoutNs, const TlsContext* tls,
                                                    bool* handshakeFailed = nullptr);

}  // namespace corvex::tunnel
