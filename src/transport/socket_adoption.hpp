// Handing asio a socket descriptor made here, without the calls asio would
// make to learn what its maker already knows.
#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace corvex::transport {

/// Gives `socket` the descriptor `fd`, which was made non-blocking by its
/// maker (accept4 or socket with SOCK_NONBLOCK) and is the only descriptor
/// of its socket in this process. asio then switches no mode (one ioctl less
/// per socket) and, at the close, leaves removing it from the worker's epoll
/// to the kernel (one epoll_ctl less): asio removes a descriptor it was
/// given itself because another descriptor of the same socket would keep
/// the registration alive. On failure `fd` is left open.
std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd);

}  // namespace corvex::transport
