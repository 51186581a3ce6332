// Dialling the backend, plain or TLS, within the dial limit.
#include "tunnel/dial.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "transport/drained_wait.hpp"
#include "transport/socket_adoption.hpp"
#include "transport/stream_io.hpp"
#include "tunnel/socket_file_dial.hpp"

namespace corvex::tunnel {

using transport::ByteStream;
using transport::handshake;
using transport::TlsRole;
using transport::useTuple;

namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

Error dialError(const DialTarget& target, const std::string& why, int code = 0) {
  return Error{
      std::string(target.socketFile ? "dial unix " : "dial tcp ") + target.text + ": " + why, code};
}

Result<ByteStream> wrap(tcp::socket socket, const TlsContext* tls) {
  if (tls == nullptr) return ByteStream::plain(std::move(socket));
  return ByteStream::tls(std::move(socket), *tls, TlsRole::Client);
}

// Error texts of the system end with no full stop: the warning adds its own.
std::string reason(const std::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// One non-blocking connect. Done here rather than by the socket's own
// connect, which polls the socket once more before it reads the outcome.
asio::awaitable<std::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& endpoint) {
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
    co_return std::error_code();
  }
  // EINTR leaves the connect going on, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR)
    co_return std::error_code(errno, std::system_category());
  // The change of registration the wait needs anyway also watches for the
  // backend's end, for the relay's waits; the events that end it tell a
  // connect that failed (error or hang-up) from one that did not, so only a
  // failure costs the call that reads its reason.
  const bool watched = transport::watchPeerEnd(socket);
  transport::foundEmpty(socket, transport::Readiness::Write);
  auto [waited, events] =
      co_await transport::waitAfterDrained(socket, transport::Readiness::Write, useTuple);
  if (waited) co_return waited;
  if (watched && !transport::connectFailed(events)) co_return std::error_code();
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    error = errno;
  co_return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

// Bytes for a socket that has just connected: its send buffer is empty, so
// they go at once unless they are many.
asio::awaitable<std::error_code> sendAll(tcp::socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::error_code(errno, std::system_category());
    auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, useTuple);
    if (waited) co_return waited;
  }
  co_return std::error_code();
}

// The most of the client's queued bytes that join the preface: a client's
// first request fits, and what a busy uploader sends beyond it is left to the
// relay's zero-copy path rather than copied here.
constexpr std::size_t kJoinedBytes = 16 * 1024;

// What the client has queued, read into the worker's buffer without waiting
// (the bytes must be sent before the coroutine waits). An end of stream is
// left for the relay to find again; an error, which a socket reports once, is
// handed to it.
std::span<const char> takeQueued(Preface& preface) {
  const std::span<char> buffer = transport::threadBuffer().first(kJoinedBytes);
  ssize_t got;
  do {
    got = ::recv(preface.client->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    preface.clientDrained = errno == EAGAIN || errno == EWOULDBLOCK;
    if (preface.clientDrained) {
      transport::foundEmpty(*preface.client, transport::Readiness::Read);
    } else {
      preface.clientFailed = Error{std::strerror(errno), errno};
    }
    return {};
  }
  // A short read may have left the client's end of stream behind it: the
  // relay reads again before it waits.
  preface.clientBytes = static_cast<std::size_t>(got);
  return buffer.first(preface.clientBytes);
}

// The preface and what the client has queued, in one send where the socket
// takes it all (a socket that has just connected has room). What it does not
// take is copied before the wait, since the worker's buffer is not ours then.
asio::awaitable<std::error_code> sendPreface(tcp::socket& socket, Preface& preface) {
  if (preface.client == nullptr) {
    const std::error_code failed = co_await sendAll(socket, preface.bytes);
    co_return failed;
  }
  const std::span<const char> queued = takeQueued(preface);
  if (preface.bytes.empty() && queued.empty()) {
    // A client that waits for the server to speak first.
    transport::sendHeldAck(socket.native_handle());
    co_return std::error_code();
  }
  iovec pieces[] = {{const_cast<char*>(preface.bytes.data()), preface.bytes.size()},
                    {const_cast<char*>(queued.data()), queued.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = queued.empty() ? 1 : 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  std::size_t done = 0;
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::error_code(errno, std::system_category());
  } else {
    done = static_cast<std::size_t>(sent);
  }
  const std::size_t total = preface.bytes.size() + queued.size();
  if (done == total) co_return std::error_code();
  std::string rest;
  rest.reserve(total - done);
  if (done < preface.bytes.size()) {
    rest.append(preface.bytes.substr(done));
    rest.append(queued.data(), queued.size());
  } else {
    rest.append(queued.data() + (done - preface.bytes.size()), total - done);
  }
  const std::error_code failed = co_await sendAll(socket, rest);
  co_return failed;
}

// The endpoints in turn until one connects. Each step keeps its own reason,
// so a socket that cannot be made (no descriptor left) reads "socket: ..."
// rather than whatever a range connect makes of it; the last reason wins.
// The socket is tuned before it connects, so its settings hold from the
// first segment on.
asio::awaitable<Result<tcp::socket>> connectFirst(const Endpoints& endpoints,
                                                  const transport::TcpTuning& tuning,
                                                  bool writesAtOnce) {
  tcp::socket socket(co_await asio::this_coro::executor);
  Error last{"connect: no address to dial"};
  for (const tcp::endpoint& endpoint : endpoints) {
    std::error_code ec;
    const int fd = ::socket(endpoint.protocol().family(),
                            SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec.assign(errno, std::system_category());
    } else if ((ec = transport::adoptSocket(socket, endpoint.protocol(), fd))) {
      ::close(fd);
    }
    if (ec) {
      last = Error{"socket: " + reason(ec), ec.value()};
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    transport::freshSocket(socket);
    if (tuning.any()) {
      if (Status failed = transport::applyTcpTuning(socket.native_handle(), tuning)) {
        co_return Error{"setsockopt: " + failed->text, failed->sysErrno};
      }
    }
    if (writesAtOnce) transport::holdHandshakeAck(socket.native_handle());
    const std::error_code connectError = co_await connectTo(socket, endpoint);
    if (!connectError) co_return std::move(socket);
    last = Error{"connect: " + reason(connectError), connectError.value()};
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return last;
}

// The connected socket: the socket file's, or the first of the address's
// endpoints that answers (tuned before it connects). With `writesAtOnce`,
// the handshake's last segment waits for the dial's first write.
asio::awaitable<Result<tcp::socket>> connectBackend(const DialTarget& target, bool writesAtOnce) {
  if (target.socketFile) {
    auto socket = co_await connectSocketFile(target.text);
    if (!socket) co_return dialError(target, socket.error().text, socket.error().sysErrno);
    co_return socket;
  }
  if (!target.hostPort) co_return Error{"dial tcp: " + target.hostPort.error().text};
  // At hand for a literal, looked up for a name.
  const Endpoints* endpoints = target.endpoints ? &*target.endpoints : nullptr;
  Result<Endpoints> looked = Endpoints{};
  if (endpoints == nullptr) {
    looked = co_await resolveEndpoints(*target.hostPort);
    if (!looked) co_return dialError(target, looked.error().text);
    endpoints = &*looked;
  }
  auto socket = co_await connectFirst(*endpoints, target.tcp, writesAtOnce);
  if (!socket) co_return dialError(target, socket.error().text, socket.error().sysErrno);
  co_return socket;
}

asio::awaitable<Result<ByteStream>> connectAndHandshake(const DialTarget& target,
                                                        const TlsContext* tls,
                                                        bool* handshakeFailed, Preface* preface) {
  // The ClientHello, a PROXY header, or what a plain client has queued
  // (found out at once) is the first thing written.
  const bool prefaced = preface != nullptr &&
                        (!preface->bytes.empty() || (tls == nullptr && preface->client != nullptr));
  auto socket = co_await connectBackend(target, prefaced || tls != nullptr);
  if (!socket) co_return socket.error();
  if (prefaced && tls == nullptr) {
    const std::error_code failed = co_await sendPreface(*socket, *preface);
    if (failed) co_return dialError(target, "write: " + reason(failed), failed.value());
  }

  auto stream = wrap(std::move(*socket), tls);
  if (!stream) co_return dialError(target, stream.error().text);
  if (tls == nullptr) co_return stream;
  // Before the handshake, and in the same segment as its ClientHello.
  if (prefaced) stream->queueAheadOfTls(preface->bytes);
  Status failed = co_await handshake(*stream);
  if (failed) {
    if (handshakeFailed != nullptr) *handshakeFailed = true;
    if (tls->failureReason) {
      if (Status reason = tls->failureReason(stream->ssl())) co_return *reason;
    }
    co_return dialError(target, "tls: " + failed->text);
  }
  co_return stream;
}

}  // namespace

DialTarget dialTarget(std::string text, transport::TcpTuning tcp) {
  Result<HostPort> hostPort = splitAddressText(text);
  std::optional<Endpoints> endpoints;
  if (hostPort) endpoints = fixedEndpoints(*hostPort);
  return DialTarget{std::move(text), std::move(hostPort), std::move(endpoints), tcp};
}

DialTarget backendTarget(const config::TCPConnect& connect) {
  if (const std::string* path = config::socketFile(connect.Unix)) {
    return DialTarget{*path, HostPort{}, std::nullopt, {}, true};
  }
  return dialTarget(addressText(connect.Addr, connect.Port),
                    transport::tcpTuning(connect.KeepAlive, connect.UserTimeout));
}

asio::awaitable<Result<ByteStream>> dial(const DialTarget& target, std::chrono::nanoseconds limit,
                                         const TlsContext* tls, bool* handshakeFailed,
                                         Preface* preface) {
  if (limit.count() < 0) co_return dialError(target, "i/o timeout");
  if (limit.count() == 0) {
    Result<ByteStream> stream = co_await connectAndHandshake(target, tls, handshakeFailed, preface);
    co_return stream;
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (connectAndHandshake(target, tls, handshakeFailed, preface) ||
                           timer.async_wait(useTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return dialError(target, "i/o timeout");
}

}  // namespace corvex::tunnel
