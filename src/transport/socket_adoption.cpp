// Handing asio a socket descriptor made here.
#include "transport/socket_adoption.hpp"

#include "transport/reactor_access.hpp"

namespace corvex::transport {

namespace {

namespace ops = asio::detail::socket_ops;

ops::state_type& stateOf(asio::ip::tcp::socket& socket) {
  return reactor_access::SocketAccess::of(socket).state_;
}

}  // namespace

std::error_code adoptSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return ec;
  ops::state_type& state = stateOf(socket);
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= ~ops::possible_dup;
  return {};
}

}  // namespace corvex::transport
