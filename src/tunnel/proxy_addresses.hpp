// The addresses a PROXY header carries, as this program reads and writes
// them: from socket endpoints, as the client's text in the log, and the
// header sent to a backend.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "tls/session_details.hpp"
#include "tunnel/proxy_settings.hpp"
#include "wire/proxy_header.hpp"

namespace corvex::tunnel {

/// A TCP connection's addresses: the client's (`source`) and the one it
/// reached (`destination`).
wire::ProxyHeader addressesOf(const asio::ip::tcp::endpoint& source,
                              const asio::ip::tcp::endpoint& destination);

/// The source as the log names clients: "192.0.2.1:5000", "[2001:db8::1]:5000",
/// a socket path, or "" for an unspecified family.
std::string sourceText(const wire::ProxyHeader& addresses);

/// What the backend learns of one connection besides its addresses.
struct ClientFacts {
  const tls::SessionDetails* tls = nullptr;  // the client's session; null for a plain client
  std::string_view connectionId;             // the log line's id
};

/// The header to send first to a backend: `version` 1 with the addresses
/// only; version 2 with them and the TLVs: ALPN and server name when the
/// client's session has them, SSL (with the TLS version, and the subject's
/// CN when a client certificate was verified) for a TLS client, and the
/// connection id.
std::string outgoingProxyHeader(ProxyVersion version, const wire::ProxyHeader& addresses,
                                const ClientFacts& facts);

}  // namespace corvex::tunnel
