// One accepted client: dial the backend, then relay.
#include "tunnel/connection.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>

#include "tunnel/dial.hpp"
#include "tunnel/relay.hpp"

namespace corvex::tunnel {

namespace {

// The session takes its own reference to the context, so a reload that
// replaces the tunnel's context leaves this client's as it is.
Result<ByteStream> clientStream(asio::ip::tcp::socket socket, const TunnelState& state) {
  const TlsInUse listenTls = state.listenTls.current();
  if (!listenTls.context) return ByteStream::plain(std::move(socket));
  const TlsContext& tls = *listenTls.context;
  auto stream = ByteStream::tls(std::move(socket), tls.ctx.get(), TlsRole::Server);
  if (stream && tls.prepare) {
    if (Status failed = tls.prepare(stream->ssl())) return *failed;
  }
  return stream;
}

}  // namespace

AcceptedSocket::~AcceptedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<asio::ip::tcp::socket> AcceptedSocket::adopt(const asio::any_io_executor& executor) {
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol_, fd_, ec);
  if (ec) return Error{ec.message(), ec.value()};
  fd_ = -1;
  return socket;
}

asio::awaitable<void> handleConn(AcceptedSocket client, [[maybe_unused]] RelayTicket ticket,
                                 std::shared_ptr<const TunnelState> state) {
  auto socket = client.adopt(co_await asio::this_coro::executor);
  if (!socket) co_return;
  auto stream = clientStream(std::move(*socket), *state);
  if (!stream) co_return;

  // Held to the end of the dial, whatever a reload does meanwhile.
  TlsInUse connectTls;
  if (state->tunnel.Connect.ConnectTLS) {
    connectTls = state->connectTls.current();
    if (!connectTls.context) {
      state->reporter.warn(*connectTls.error, "Failed to dial to backend server: %s.",
                           {state->name});
      stream->close();
      co_return;
    }
    tls::writeWarnings(connectTls.context->warnings, state->reporter.mono());
  }

  auto backend =
      co_await dial(state->backendAddress, state->dialTimeoutNs, connectTls.context.get());
  if (!backend) {
    state->reporter.warn(backend.error(), "Failed to dial to backend server: %s.", {state->name});
    stream->close();
    co_return;
  }
  co_await pipeAndClose(*stream, *backend, state->idleTimeout);
}

}  // namespace corvex::tunnel
