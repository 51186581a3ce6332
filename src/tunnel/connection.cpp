// One accepted client: dial the backend, then relay.
#include "tunnel/connection.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>

#include "tunnel/dial.hpp"
#include "tunnel/relay.hpp"

namespace corvex::tunnel {

namespace {

Result<ByteStream> clientStream(asio::ip::tcp::socket socket, const TunnelState& state) {
  if (!state.listenTls) return ByteStream::plain(std::move(socket));
  auto stream = ByteStream::tls(std::move(socket), state.listenTls->ctx.get(), TlsRole::Server);
  if (stream && state.listenTls->prepare) {
    if (Status failed = state.listenTls->prepare(stream->ssl())) return *failed;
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

asio::awaitable<void> handleConn(AcceptedSocket client, std::shared_ptr<const TunnelState> state) {
  auto socket = client.adopt(co_await asio::this_coro::executor);
  if (!socket) co_return;
  auto stream = clientStream(std::move(*socket), *state);
  if (!stream) co_return;

  const TlsContext* connectTls = nullptr;
  if (state->tunnel.Connect.ConnectTLS) {
    if (!state->connectTls) {
      state->reporter.warn(*state->connectTlsError, "Failed to dial to backend server: %s.",
                           {state->name});
      stream->close();
      co_return;
    }
    tls::writeWarnings(state->connectTls->warnings, state->reporter.mono());
    connectTls = state->connectTls.get();
  }

  auto backend = co_await dial(state->backendAddress, state->dialTimeoutNs, connectTls);
  if (!backend) {
    state->reporter.warn(backend.error(), "Failed to dial to backend server: %s.", {state->name});
    stream->close();
    co_return;
  }
  co_await pipeAndClose(*stream, *backend);
}

}  // namespace corvex::tunnel
