// A wait on a socket that a step has just found empty, without re-arming it.
//
// A plain wait on a socket (async_wait) re-arms the descriptor's epoll
// registration every time: one epoll_ctl per wait, that is per exchange of a
// request and its answer. The reactor registers every socket once,
// edge-triggered, and remembers per direction whether a readiness event came
// since an operation last found the descriptor empty. The wait here uses
// that: it ends at once when such an event came (the descriptor may be
// ready), and otherwise at the next event, without touching the
// registration (a write's first wait adds write readiness to it, once). Each
// end counts as finding the descriptor empty again, so the caller waits only
// after a step of its own, made since its last wait ended, met EAGAIN or a
// short read or write (and says so with foundEmpty): every byte that came
// after that step brings an event that ends the wait, and a spurious end
// costs one step that meets EAGAIN.
//
// One thing a short read does not prove: that the peer's end of stream is
// not waiting behind the bytes, with no event to come for it. A socket
// watched for the peer's end (watchPeerEnd) tells it in the events that
// ended the wait (peerGoingOn); otherwise the caller reads once more.
//
// Built on the reactor's internals (see reactor_access.hpp).
#pragma once

#include "transport/reactor_access.hpp"
#include "transport/readiness.hpp"
// clang-format off
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <system_error>
// clang-format on

namespace corvex::transport {

namespace ready_detail {

using asio::detail::reactor;
using asio::detail::reactor_op;

// Set while this thread starts a wait: the reactor then calls the
// operation only because an event came before it.
inline thread_local bool startingWait = false;
inline bool starting() { return startingWait; }
struct Starting {
  Starting() { startingWait = true; }
  ~Starting() { startingWait = false; }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;
};

// Cancels the queued operation when its cancellation slot is signalled (as
// the awaitable operators do for the branch that lost).
class Cancellation {
 public:
  Cancellation(reactor* owner, reactor::per_descriptor_data* data, int fd, int opType)
      : reactor_(owner), data_(data), fd_(fd), opType_(opType) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, opType_, this);
    }
  }

 private:
  reactor* reactor_;
  reactor::per_descriptor_data* data_;
  int fd_;
  int opType_;
};

template <class Handler, class IoExecutor>
class DrainedWaitOp : public reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(DrainedWaitOp);

  DrainedWaitOp(Handler& handler, const IoExecutor& executor,
                reactor_access::DescriptorState* descriptor)
      : reactor_op(std::error_code(), &DrainedWaitOp::perform, &DrainedWaitOp::complete),
        descriptor_(descriptor),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

  // Over, and the descriptor counts as empty until its next event. Called
  // by the reactor for an event, it passes on the events harvested;
  // called at the start (an event came before the wait), it cannot know
  // them.
  static status perform(reactor_op* base) {
    auto* self = static_cast<DrainedWaitOp*>(base);
    self->bytes_transferred_ =
        starting() ? kUnknownEvents : reactor_access::readyEvents(*self->descriptor_);
    return done_and_exhausted;
  }

  static void complete(void* owner, asio::detail::operation* base, const std::error_code&,
                       std::size_t) {
    auto* self = static_cast<DrainedWaitOp*>(base);
    ptr p = {std::addressof(self->handler_), self, self};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(self->work_));
    // The handler is moved out before the operation's memory goes back, as
    // it may own that memory.
    asio::detail::binder2<Handler, std::error_code, std::uint32_t> bound(
        self->handler_, self->ec_, static_cast<std::uint32_t>(self->bytes_transferred_));
    p.h = std::addressof(bound.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(bound, bound.handler_);
    }
  }

 private:
  reactor_access::DescriptorState* descriptor_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

template <class IoObject, class Handler>
void start(IoObject& socket, Readiness readiness, Handler handler) {
  using Executor = typename IoObject::executor_type;
  using Op = DrainedWaitOp<Handler, Executor>;
  auto& impl = reactor_access::recordOf(socket);
  auto& owner =
      asio::use_service<reactor>(asio::query(socket.get_executor(), asio::execution::context));
  const int opType = readiness == Readiness::Read ? reactor::read_op : reactor::write_op;
  auto slot = asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(handler, socket.get_executor(), impl.reactor_data_);
  if (slot.is_connected()) {
    p.p->cancellation_key_ =
        &slot.template emplace<Cancellation>(&owner, &impl.reactor_data_, impl.socket_, opType);
  }
  // "Speculative": the reactor performs the operation at once, ending the
  // wait, only when an event came since the descriptor was last found empty.
  const Starting flag;
  owner.start_op(opType, impl.socket_, impl.reactor_data_, p.p, false, true);
  p.v = p.p = nullptr;
}

}  // namespace ready_detail

/// Waits until `socket` (a connection, or a listening socket) may be ready
/// for `readiness` again, after a step of the caller found it empty (see
/// above). Completes with the events the reactor harvested (kUnknownEvents
/// when it ended at once), or with operation_aborted when the socket is
/// cancelled or closed, or the token's cancellation slot fires.
template <class IoObject, class Token>
auto waitAfterDrained(IoObject& socket, Readiness readiness, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, std::uint32_t)>(
      [&socket, readiness](auto handler) {
        ready_detail::start(socket, readiness, std::move(handler));
      },
      token);
}

/// Tells the reactor that a step has just found `socket` empty (or full,
/// for Write): the next wait then waits for an event instead of ending at
/// once for one that came before the step. Only right after the step, with
/// nothing run in between: an event that comes after it must not be lost.
void foundEmpty(asio::ip::tcp::socket& socket, Readiness readiness);
void foundEmpty(asio::ip::tcp::acceptor& acceptor, Readiness readiness);

/// Tells the reactor that `socket` is not connected yet, so nothing can have
/// come: both directions count as empty until their first event, and the
/// first waits need no step that meets EAGAIN.
void freshSocket(asio::ip::tcp::socket& socket);

/// Makes the reactor watch `socket` for its peer's end of stream, and for
/// room to write (so that no write wait changes the registration later), so
/// that the events a wait gives tell whether the peer had ended by then. One
/// epoll_ctl, which also adds write readiness; none when done before. False when the
/// registration could not be changed: the events then tell nothing.
bool watchPeerEnd(asio::ip::tcp::socket& socket);

/// True when an event for `readiness` came since a step last found `socket`
/// empty (or a wait for it ended): the reactor then takes it as possibly
/// ready.
bool readySinceEmpty(asio::ip::tcp::socket& socket, Readiness readiness);

/// True when `socket`'s registration reports its peer's end already.
bool peerEndWatched(asio::ip::tcp::socket& socket);

/// True when the events that ended a wait for a connect to finish show that
/// it failed; kUnknownEvents counts as failed (ask the socket).
bool connectFailed(std::uint32_t events);

/// True when events a wait gave show that the peer had not ended (nor
/// failed) by the time they were harvested, on a socket watched so.
bool peerGoingOn(std::uint32_t events);

}  // namespace corvex::transport
