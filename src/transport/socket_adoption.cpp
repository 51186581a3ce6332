// Handing asio a socket descriptor made here.
#include "transport/socket_adoption.hpp"

#include <asio/detail/socket_ops.hpp>
#include <asio/version.hpp>

// The socket service's state flags are asio's internals: checked again on
// every asio upgrade.
static_assert(ASIO_VERSION == 102201, "check asio's socket state flags again");

namespace corvex::transport {

namespace {

namespace ops = asio::detail::socket_ops;

// The socket service's state of a socket, reached through a member pointer
// formed in a derived class, as C++ allows for a protected member.
struct SocketAccess : asio::ip::tcp::socket {
  static ops::state_type& stateOf(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation().state_;
  }
};

}  // namespace

std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return ec;
  ops::state_type& state = SocketAccess::stateOf(socket);
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= ~ops::possible_dup;
  return {};
}

void markSoleDescriptor(asio::ip::tcp::socket& socket) {
  SocketAccess::stateOf(socket) &= ~ops::possible_dup;
}

}  // namespace corvex::transport
