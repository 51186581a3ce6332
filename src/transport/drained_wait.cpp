// Watching a socket for its peer's end, for the waits that need no re-arming.
#include "transport/drained_wait.hpp"

#include <sys/epoll.h>

namespace corvex::transport {

namespace {

// The pointer leads into the reactor's own record of the epoll mask, so a write through it changes
// what the reactor takes as registered. Null when the socket has no reactor data.
std::uint32_t* registeredEventsOf(asio::ip::tcp::socket& socket) {
  auto& impl = reactor_access::SocketAccess::of(socket);
  if (impl.reactor_data_ == nullptr) return nullptr;
  return &reactor_access::registeredEvents(*impl.reactor_data_);
}

// Both bits have to be present: a mask with EPOLLOUT but no EPOLLRDHUP, masked with this, is not
// equal to it and counts as unwatched.
constexpr std::uint32_t kWatched = EPOLLRDHUP | EPOLLOUT;

}  // namespace

void freshSocket(asio::ip::tcp::socket& socket) {
  auto& impl = reactor_access::SocketAccess::of(socket);
  if (impl.reactor_data_ == nullptr) return;
  reactor_access::mayBeReady(*impl.reactor_data_, reactor_access::Reactor::read_op) = false;
  reactor_access::mayBeReady(*impl.reactor_data_, reactor_access::Reactor::write_op) = false;
}

namespace {

// The reactor's "may be ready" flag of `socket` for `readiness`; null for a
// socket it does not know (closed).
template <class IoObject>
bool* readyFlag(IoObject& socket, Readiness readiness) {
  auto& impl = reactor_access::recordOf(socket);
  if (impl.reactor_data_ == nullptr) return nullptr;
  return &reactor_access::mayBeReady(*impl.reactor_data_, readiness == Readiness::Read
                                                              ? reactor_access::Reactor::read_op
                                                              : reactor_access::Reactor::write_op);
}

template <class IoObject>
void markEmpty(IoObject& socket, Readiness readiness) {
  if (bool* ready = readyFlag(socket, readiness)) *ready = false;
}

}  // namespace

void foundEmpty(asio::ip::tcp::socket& socket, Readiness readiness) {
  markEmpty(socket, readiness);
}

void foundEmpty(asio::ip::tcp::acceptor& acceptor, Readiness readiness) {
  markEmpty(acceptor, readiness);
}

bool readySinceEmpty(asio::ip::tcp::socket& socket, Readiness readiness) {
  const bool* ready = readyFlag(socket, readiness);
  // A socket without reactor data counts as ready, so its caller goes on to a step instead of
  // waiting for an event that cannot come.
  return ready == nullptr || *ready;
}

bool peerEndWatched(asio::ip::tcp::socket& socket) {
  const std::uint32_t* events = registeredEventsOf(socket);
  return events != nullptr && (*events & kWatched) == kWatched;
}

bool watchPeerEnd(asio::ip::tcp::socket& socket) {
  std::uint32_t* events = registeredEventsOf(socket);
  if (events == nullptr) return false;
  if ((*events & kWatched) == kWatched) return true;
  auto& impl = reactor_access::SocketAccess::of(socket);
  auto& reactor = asio::use_service<reactor_access::Reactor>(
      asio::query(socket.get_executor(), asio::execution::context));
  epoll_event change{};
  // EPOLL_CTL_MOD replaces the whole registration, so the bits already set are carried over and
  // the data pointer is given again; the reactor finds the descriptor's state through it.
  change.events = *events | kWatched;
  change.data.ptr = impl.reactor_data_;
  // The record changes only once the kernel has taken the new mask. After a failure it keeps the
  // old one, so peerEndWatched stays false and a later call tries again.
  if (::epoll_ctl(reactor_access::epollDescriptor(reactor), EPOLL_CTL_MOD, impl.socket_, &change) !=
      0) {
    return false;
  }
  *events = change.events;
  return true;
}

bool connectFailed(std::uint32_t events) {
  return events == kUnknownEvents || (events & (EPOLLERR | EPOLLHUP)) != 0;
}

bool peerGoingOn(std::uint32_t events) {
  // EPOLLIN alone gives true; EPOLLIN with EPOLLRDHUP gives false, even though bytes may still
  // wait to be read.
  return events != kUnknownEvents && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

}  // namespace corvex::transport
