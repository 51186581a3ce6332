// The socket object for a client descriptor that accept4 has just made.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace corvex::transport {

/// Wraps `fd`, fresh from accept4 with SOCK_NONBLOCK, on `executor`. Asio is
/// told what is known of it: it is non-blocking already, as non_blocking(true)
/// would leave it (no ioctl for that, nor before the first wait), and no
/// duplicate of another descriptor (its close takes it out of the poller,
/// with no explicit removal first). The descriptor is
/// the socket's on success and still the caller's on failure.
Result<asio::ip::tcp::socket> adoptAcceptedSocket(const asio::any_io_executor& executor,
                                                  asio::ip::tcp protocol, int fd);

}  // namespace corvex::transport
