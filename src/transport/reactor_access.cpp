// The internals of asio's socket service and epoll reactor the data path uses.
#include "transport/reactor_access.hpp"

namespace corvex::transport::reactor_access {

namespace {

// A pointer to a private member, taken where C++ does not check access: in
// the arguments of an explicit instantiation.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type memberOf(Tag) { return Member; }
};

struct Registered {
  using type = std::uint32_t DescriptorState::*;
  friend type memberOf(Registered);
};
template struct Expose<Registered, &DescriptorState::registered_events_>;

struct TaskResult {
  using type = unsigned int asio::detail::scheduler_operation::*;
  friend type memberOf(TaskResult);
};
template struct Expose<TaskResult, &asio::detail::scheduler_operation::task_result_>;

struct TrySpeculative {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type memberOf(TrySpeculative);
};
template struct Expose<TrySpeculative, &DescriptorState::try_speculative_>;

struct AcceptorImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                            asio::any_io_executor>
      asio::ip::tcp::acceptor::*;
  friend type memberOf(AcceptorImpl);
};
template struct Expose<AcceptorImpl, &asio::ip::tcp::acceptor::impl_>;

struct EpollFd {
  using type = int Reactor::*;
  friend type memberOf(EpollFd);
};
template struct Expose<EpollFd, &Reactor::epoll_fd_>;

// The state is an operation of the reactor's, a base it keeps private; a
// C-style cast is the one cast C++ allows to such a base.
asio::detail::scheduler_operation& asOperation(DescriptorState& state) {
  return *(asio::detail::scheduler_operation*)(&state);  // NOLINT: private base
}

}  // namespace

asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& acceptorRecord(
    asio::ip::tcp::acceptor& acceptor) {
  return (acceptor.*memberOf(AcceptorImpl{})).get_implementation();
}

std::uint32_t& registeredEvents(DescriptorState& state) { return state.*memberOf(Registered{}); }

std::uint32_t readyEvents(DescriptorState& state) {
  return static_cast<std::uint32_t>(asOperation(state).*memberOf(TaskResult{}));
}

bool& mayBeReady(DescriptorState& state, int opType) {
  return (state.*memberOf(TrySpeculative{}))[opType];
}

int epollDescriptor(Reactor& reactor) { return reactor.*memberOf(EpollFd{}); }

}  // namespace corvex::transport::reactor_access
