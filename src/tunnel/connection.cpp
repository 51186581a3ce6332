// One accepted client: handshake and dial in the tunnel's order, then relay.
#include "tunnel/connection.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/text.hpp"
#include "tls/session_details.hpp"
#include "transport/socket_adoption.hpp"
#include "transport/stream_io.hpp"
#include "transport/tcp_tuning.hpp"
#include "tunnel/connection_record.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/hello_reader.hpp"
#include "tunnel/proxy_accept.hpp"
#include "tunnel/proxy_addresses.hpp"
#include "tunnel/relay.hpp"

// g++ 12 takes the coroutine frame of handleConn, which Asio allocates and
// frees with the frame's own operator new and delete, for a mismatched pair
// once enough of the callees are inlined; ASan checks the real pairing.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvex::tunnel {

using transport::ByteStream;
using transport::handshakeWithin;
using transport::TlsRole;

namespace {

// The session takes its own reference to the context, so a reload that
// replaces the tunnel's context leaves this client's as it is.
Result<ByteStream> clientStream(asio::ip::tcp::socket socket, const TunnelState& state,
                                ByteStream::NoDelay noDelay) {
  const TlsInUse listenTls = state.listenTls.current();
  if (!listenTls.context) return ByteStream::plain(std::move(socket), noDelay);
  return ByteStream::tls(std::move(socket), *listenTls.context, TlsRole::Server, noDelay);
}

// The backend through the plan's dial; a failure is warned about here. The
// connect side's context in use when the dial starts is held to its end,
// whatever a reload does meanwhile.
asio::awaitable<Result<ByteStream>> dialBackend(const TunnelState& state, const DialPlan& plan,
                                                bool& handshakeFailed, Preface& preface) {
  TlsInUse connectTls;
  if (plan.tls != nullptr) {
    connectTls = plan.tls->current();
    if (!connectTls.context) {
      state.notices.warn(*connectTls.error, "Failed to dial to backend server: %s.", {state.name});
      co_return *connectTls.error;
    }
    state.notices.handAll(connectTls.context->warnings);
  }
  auto backend = co_await dial(*plan.target, plan.timeout, connectTls.context.get(),
                               &handshakeFailed, &preface);
  if (!backend) {
    state.notices.warn(backend.error(), "Failed to dial to backend server: %s.", {state.name});
  }
  co_return backend;
}

// Whom the connection stands for, when a PROXY header is read or sent: the
// client a balancer's header named, or the connection's own addresses. False
// when a header was required and is missing: the client is refused. With
// `following`, the client's bytes that came with the header may be read with
// it, and are put there.
asio::awaitable<bool> findOrigin(asio::ip::tcp::socket& socket, const TunnelState& state,
                                 ConnectionRecord& record, std::optional<wire::ProxyHeader>& origin,
                                 std::string* following) {
  if (state.proxy.accept) {
    Result<wire::ProxyHeader> carried = co_await acceptProxyHeader(
        socket, state.proxy, proxyHeaderLimit(state.relay.handshakeTimeout), following);
    if (!carried) {
      record.refused(carried.error());
      co_return false;
    }
    if (record.logging()) record.clientIs(sourceText(*carried));
    origin = std::move(*carried);
  } else if (state.proxy.send != ProxyVersion::None) {
    // Should the addresses be gone (a client already away), the header
    // says it knows none; the dial will find out the rest.
    Result<wire::ProxyHeader> own = socketAddresses(socket);
    origin = own ? std::move(*own) : wire::ProxyHeader{};
  }
  co_return true;
}

// The header that goes first to the backend, when the plan sends one. A TLS
// client's session is known by now: such a tunnel shakes hands first.
std::string backendPreface(const DialPlan& plan, const ByteStream& client, bool handshaken,
                           const std::optional<wire::ProxyHeader>& origin,
                           const ConnectionRecord& record) {
  if (plan.send == ProxyVersion::None) return {};
  std::optional<tls::SessionDetails> session;
  if (client.isTls() && handshaken) session = tls::sessionDetails(client.ssl());
  return outgoingProxyHeader(plan.send, origin.value_or(wire::ProxyHeader{}),
                             {session ? &*session : nullptr, record.id()});
}

// The name a TLS client asked for, once its handshake is done.
std::string serverNameOf(const ByteStream& client) {
  if (!client.isTls()) return {};
  const char* name = SSL_get_servername(client.ssl(), TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? text::unicodeLower(name) : std::string();
}

// close_notify, then FIN, as far as the socket takes them at once: a session
// that has just finished its handshake has room for both, and should the
// socket be full the client is closed all the same.
void endSession(ByteStream& stream) { stream.closeWriteStep(); }

}  // namespace

AcceptedSocket::~AcceptedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<asio::ip::tcp::socket> AcceptedSocket::adopt(const asio::any_io_executor& executor) {
  asio::ip::tcp::socket socket(executor);
  if (const std::error_code ec = transport::adoptSocket(socket, protocol_, fd_)) {
    return Error{ec.message(), ec.value()};
  }
  fd_ = -1;
  return socket;
}

namespace {

// A client and its backend, ready to relay, with what the log line wants
// of them afterwards.
struct ReadyRelay {
  ReadyRelay(ByteStream client, ByteStream backend)
      : client(std::move(client)), backend(std::move(backend)) {}

  ByteStream client;
  ByteStream backend;
  RelayTally tally;
  // What the log line tells of the backend, read before the relay closes
  // its socket: only for a tunnel that logs, on the heap for the same reason
  // as the client's TLS details (see RelayTally).
  struct BackendForLog {
    std::string peer;
    std::optional<tls::SessionDetails> tls;
  };
  std::unique_ptr<BackendForLog> backendForLog;
};

// Everything before the relay: the PROXY header, a passed-through hello, the
// handshake when it goes first, the dial. False when the client is not
// served (the record says why). A coroutine of its own, so that what these
// steps hold is given back before the relay, which may idle for hours. The
// relay is made in `ready`, the connection's own block, rather than
// returned: a returned value would take its room in this frame, in the
// caller's and in the result it waits for, for every connection being set up.
asio::awaitable<bool> prepareRelay(AcceptedSocket& accepted, const TunnelState& state,
                                   std::optional<ConnectionRecord>& logged,
                                   std::optional<ReadyRelay>& ready) {
  auto adopted = accepted.adopt(co_await asio::this_coro::executor);
  if (!adopted) co_return false;
  asio::ip::tcp::socket& socket = *adopted;
  // The values are bounded to what the system takes, so an accepted TCP
  // socket does not refuse them; should it, the client is served as is.
  if (state.clientTcp.any())
    (void)transport::applyTcpTuning(socket.native_handle(), state.clientTcp);
  ConnectionRecord& record = logged.emplace(state, socket);
  // Between plain sockets the client's first bytes may be read here, and go
  // to the backend together with its PROXY header. A TLS session reads its
  // client's bytes itself, so they stay on the socket for it.
  const bool plainRelay = !state.usesTls();
  std::string early;  // the client's bytes read so far: they go to the backend first
  std::optional<wire::ProxyHeader> origin;
  const bool admitted =
      co_await findOrigin(socket, state, record, origin, plainRelay ? &early : nullptr);
  if (!admitted) co_return false;
  // A passed-through hello names the backend, and goes to it first.
  std::string serverName;
  if (state.passthrough) {
    Result<ReadHello> hello =
        co_await readClientHello(socket, proxyHeaderLimit(state.relay.handshakeTimeout), early);
    if (!hello) {
      record.refused(hello.error());
      co_return false;
    }
    early = std::move(hello->bytes);
    serverName = std::move(hello->serverName);
  }
  auto stream = clientStream(std::move(socket), state, accepted.noDelay());
  if (!stream) co_return false;

  const bool handshakeFirst = state.handshakeFirst;
  if (handshakeFirst) {
    const Status failed = co_await handshakeWithin(*stream, state.relay.handshakeTimeout);
    if (failed) {
      record.handshakeFailed(observe::TlsSide::Client, *failed);
      stream->close();
      co_return false;
    }
  }
  const DialPlan plan = state.dialPlan(state.passthrough ? serverName : serverNameOf(*stream));
  if (plan.route != nullptr) record.routeIs(plan.route->label);
  const auto dialStarted = std::chrono::steady_clock::now();
  bool backendHandshakeFailed = false;
  std::string prefaceBytes = backendPreface(plan, *stream, handshakeFirst, origin, record);
  prefaceBytes += early;
  const std::size_t earlyBytes = early.size();
  // What the client has queued by now joins the header in one send.
  Preface preface;
  preface.bytes = prefaceBytes;
  if (plainRelay) preface.client = &stream->socket();
  auto backend = co_await dialBackend(state, plan, backendHandshakeFailed, preface);
  if (!backend) {
    if (backendHandshakeFailed) {
      record.handshakeFailed(observe::TlsSide::Backend, backend.error());
    } else {
      record.dialFailed(backend.error());
    }
    // A client past its handshake learns in TLS terms that nothing follows.
    if (handshakeFirst) endSession(*stream);
    stream->close();
    co_return false;
  }
  record.dialled(std::chrono::steady_clock::now() - dialStarted);
  ready.emplace(std::move(*stream), std::move(*backend));
  if (record.logging()) {
    ready->backendForLog = std::make_unique<ReadyRelay::BackendForLog>(
        peerText(ready->backend.socket()), std::nullopt);
    if (ready->backend.isTls())
      ready->backendForLog->tls = tls::sessionDetails(ready->backend.ssl());
  }
  RelayTally& tally = ready->tally;
  tally.counters = &record.counters();
  tally.wantTlsDetails = record.logging();
  tally.sentAhead = earlyBytes + preface.clientBytes;
  tally.clientDrained = preface.clientDrained;
  if (preface.clientFailed) {
    tally.clientFailed = std::make_unique<const Error>(std::move(*preface.clientFailed));
  }
  co_return true;
}

}  // namespace

namespace {

// A connection being relayed, on the heap: while its relay is parked no
// coroutine holds it, only the relay's waits.
struct Session {
  Session(RelayTicket ticket, std::shared_ptr<const TunnelState> state)
      : ticket(std::move(ticket)), state(std::move(state)) {}

  [[maybe_unused]] RelayTicket ticket;
  std::shared_ptr<const TunnelState> state;
  std::optional<ConnectionRecord> record;
  std::optional<ReadyRelay> ready;
  std::optional<ParkableRelay> relay;
};

// Writes the connection's last log line once its relay is over.
void finish(Session& session) {
  const RelayTally& tally = session.ready->tally;
  if (tally.handshakeError) {
    session.record->handshakeFailed(observe::TlsSide::Client, *tally.handshakeError);
  } else {
    const ReadyRelay::BackendForLog* backend = session.ready->backendForLog.get();
    static const std::string unknown;
    session.record->closed(tally, backend != nullptr ? backend->peer : unknown,
                           backend != nullptr && backend->tls ? &*backend->tls : nullptr);
  }
}

// Runs the relay until it is over, or until it parks: then the session is
// held by the relay's waits only, and goes on in relayWoken.
asio::awaitable<void> relaySession(std::shared_ptr<Session> session) {
  const bool over = co_await session->relay->advance(session);
  if (over) finish(*session);
}

void relayWoken(std::shared_ptr<void> keep) {
  auto session = std::static_pointer_cast<Session>(std::move(keep));
  const auto executor = session->ready->client.socket().get_executor();
  asio::co_spawn(executor, relaySession(std::move(session)), asio::detached);
}

}  // namespace

asio::awaitable<void> handleConn(AcceptedSocket client, RelayTicket ticket,
                                 std::shared_ptr<const TunnelState> state) {
  auto session = std::make_shared<Session>(std::move(ticket), std::move(state));
  const bool served =
      co_await prepareRelay(client, *session->state, session->record, session->ready);
  if (!served) co_return;
  ReadyRelay& ready = *session->ready;
  // Without handshake-first the client's handshake runs at the start of the
  // relay, under the same limit.
  session->relay.emplace(ready.client, ready.backend, session->state->relay, ready.tally,
                         &relayWoken);
  const bool over = co_await session->relay->advance(session);
  if (over) finish(*session);
}

}  // namespace corvex::tunnel
