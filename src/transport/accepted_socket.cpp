// The socket object for a client descriptor that accept4 has just made.
#include "transport/accepted_socket.hpp"

#include <asio/detail/socket_ops.hpp>

namespace corvex::transport {

namespace {

// Reaches the state Asio keeps with a socket, which its public interface
// can only change with a system call each.
class FreshSocket : public asio::ip::tcp::socket {
 public:
  explicit FreshSocket(const asio::any_io_executor& executor) : asio::ip::tcp::socket(executor) {}

  void markFresh() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
  }
};

}  // namespace

Result<asio::ip::tcp::socket> adoptAcceptedSocket(const asio::any_io_executor& executor,
                                                  asio::ip::tcp protocol, int fd) {
  FreshSocket socket(executor);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return Error{ec.message(), ec.value()};
  socket.markFresh();
  return asio::ip::tcp::socket(std::move(socket));
}

}  // namespace corvex::transport
