// Dialling the backend, plain or TLS, within the dial limit.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"
#include "transport/stream.hpp"
#include "transport/tcp_tuning.hpp"
#include "tunnel/address.hpp"
#include "tunnel/endpoints.hpp"
#include "tunnel/tls_setup.hpp"

namespace corvex::tunnel {

/// A backend as every connection of a tunnel dials it, taken apart once when
/// the tunnel starts: the address text that messages name, its host and
/// port, its endpoints when they need no look-up (a literal host), and the
/// settings of every socket dialled. A socket file's target has its path as
/// the text, and nothing else.
struct DialTarget {
  std::string text;
  Result<HostPort> hostPort;           // an unusable text fails every dial
  std::optional<Endpoints> endpoints;  // set when known without a look-up
  transport::TcpTuning tcp{};
  bool socketFile = false;  // `text` is the path of a socket file
};

/// `text` ("host:port" or "[host]:port") taken apart.
DialTarget dialTarget(std::string text, transport::TcpTuning tcp = {});

/// The backend of a tunnel's connect side: its socket file when `unix` is
/// set (keep-alive and user time-out are TCP's, so they are ignored then),
/// else its address and port.
DialTarget backendTarget(const config::TCPConnect& connect);

/// What a dial writes first, before any TLS: a PROXY header and, towards a
/// plain backend, client bytes already read with it. Towards a TLS backend
/// the header leaves with the ClientHello. With `client` (a plain client relayed to a plain
/// backend), what that client has queued by the time the backend answers is read without waiting
/// and joins them in the same send, so that the backend gets them as one segment rather than the
/// header alone; without a header they go alone, with the handshake's last segment. A client
/// that waits for the server to speak first delays nothing.
struct Preface {
  std::string_view bytes;
  asio::ip::tcp::socket* client = nullptr;
  // Filled in by the dial, when it read from `client`:
  std::size_t clientBytes = 0;  // read and sent
  bool clientDrained = false;   // the client's socket was found empty
  // An error the read took from the client's socket, which reports it only
  // once: whoever reads the client next must take it from here.
  Status clientFailed;
};

/// Connects to `target` and, with `tls`, runs the client handshake. `limit`
/// bounds the look-up, the connection and the handshake together: zero sets
/// no limit, a negative limit fails at once. Fails with a text naming the
/// address and the reason ("dial tcp <address>: ..." or "dial unix <path>:
/// ..."); `handshakeFailed`, when given, is set when the
/// connection was made and its TLS handshake failed (the backend refused us,
/// or we refused it). `preface`, when given, is written first.
asio::awaitable<Result<transport::ByteStream>> dial(const DialTarget& target,
                                                    std::chrono::nanoseconds limit,
                                                    const TlsContext* tls,
                                                    bool* handshakeFailed = nullptr,
                                                    Preface* preface = nullptr);

}  // namespace corvex::tunnel
