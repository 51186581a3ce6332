// Reading a TLS client's hello on a listener that passes TLS through: the
// server name it asks for, and the bytes read, which go on to the backend.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "core/error.hpp"

namespace corvex::tunnel {

struct ReadHello {
  std::string serverName;  // lower case; empty when the client named none
  std::string bytes;       // everything read, the hello and what came with it
};

/// Reads until the client's whole ClientHello is there, within `limit`;
/// `already` holds the client's first bytes when some were read before (with
/// a PROXY header). Fails with the reason to refuse the client: no TLS
/// handshake, a hello over the size bound, its end or no hello in time.
asio::awaitable<Result<ReadHello>> readClientHello(asio::ip::tcp::socket& socket,
                                                   std::chrono::nanoseconds limit,
                                                   const std::string& already);

}  // namespace corvex::tunnel
