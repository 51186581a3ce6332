// The few internals of asio's socket service and epoll reactor that the data
// path reads and sets, in one place and pinned to the asio version they were
// checked against.
#pragma once

// The socket first: it brings the reactor in the order asio's own headers
// need.
#include <asio/ip/tcp.hpp>
// clang-format off
#include <asio/detail/reactor.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/detail/reactive_socket_service.hpp>
#include <asio/detail/socket_ops.hpp>
// clang-format on
#include <asio/version.hpp>
#include <cstdint>

static_assert(ASIO_VERSION == 102201,
              "reactor_access.hpp relies on asio 1.22.1's internals: check them again");
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the data path expects asio's epoll reactor");

namespace corvex::transport::reactor_access {

using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;

/// The socket service's record of a socket: descriptor, state flags and the
/// reactor's per-descriptor state. Reached through a member pointer formed
/// in a derived class, as C++ allows for a protected member.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

/// The same for a listening socket, whose record asio keeps private.
asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& acceptorRecord(
    asio::ip::tcp::acceptor& acceptor);

/// The record of either.
inline auto& recordOf(asio::ip::tcp::socket& socket) { return SocketAccess::of(socket); }
inline auto& recordOf(asio::ip::tcp::acceptor& acceptor) { return acceptorRecord(acceptor); }

/// The events the reactor registers the descriptor for; every later change
/// of the registration by the reactor starts from them.
std::uint32_t& registeredEvents(DescriptorState& state);

/// The events the reactor harvested for the descriptor, while it hands them
/// to the descriptor's operations.
std::uint32_t readyEvents(DescriptorState& state);

/// Whether the reactor takes the descriptor as possibly ready for the
/// operations of `opType` (Reactor::read_op, write_op): set by every event,
/// cleared when an operation found it empty.
bool& mayBeReady(DescriptorState& state, int opType);

/// The reactor's epoll descriptor.
int epollDescriptor(Reactor& reactor);

}  // namespace corvex::transport::reactor_access
