// The metrics endpoint: HTTP/1.1 GET /metrics and /healthz on a listener of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "observe/http_request.hpp"

namespace corvex::tunnel {

/// Answers one request per connection on `acceptor` for as long as the
/// acceptor is open. A request gets 5 seconds and 8 KiB for its head; a
/// slower or larger one is answered with an error or closed, and nothing it
/// sends reaches the tunnels. `acceptor` and `routes` must outlive the loop.
asio::awaitable<void> serveMetrics(asio::ip::tcp::acceptor& acceptor,
                                   const observe::Routes& routes);

}  // namespace corvex::tunnel
