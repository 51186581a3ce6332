// Reading the PROXY header a load balancer sends before its client's bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "core/error.hpp"
#include "tunnel/proxy_settings.hpp"
#include "wire/proxy_header.hpp"

namespace corvex::tunnel {

/// The addresses a connection from a balancer stands for: those its header
/// carried, or its own (read from the socket) for a LOCAL or UNKNOWN header.
/// Fails with the reason to refuse it: a source `settings` does not allow, no
/// header within `limit`, or bytes that are no header. Without `following`
/// the header is taken from the socket exactly: the bytes after it stay there
/// (for a TLS session, which reads them itself). With `following`, bytes that
/// arrived with the header may be read with it and are put there: the caller
/// must send them on before anything else it reads from the socket.
asio::awaitable<Result<wire::ProxyHeader>> acceptProxyHeader(asio::ip::tcp::socket& socket,
                                                             const ProxySettings& settings,
                                                             std::chrono::nanoseconds limit,
                                                             std::string* following = nullptr);

/// A connection's own addresses, read from its socket.
Result<wire::ProxyHeader> socketAddresses(const asio::ip::tcp::socket& socket);

/// The limit on the header's arrival: handshake-timeout when one is set,
/// otherwise kProxyHeaderTimeout.
std::chrono::nanoseconds proxyHeaderLimit(std::chrono::nanoseconds handshakeTimeout);

}  // namespace corvex::tunnel
