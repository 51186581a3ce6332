// The first handshake message of a TLS connection, put together from the
// handshake records it arrived in (a message may be cut across records).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/client_hello.hpp"

namespace corvex::wire {

struct HandshakeMessage {
  HelloParse state = HelloParse::NeedMore;
  std::vector<std::uint8_t> body;  // Done: the message without its 4-byte header
  std::string reason;              // Invalid
};

/// Reads records from the start of `stream` until the first handshake
/// message is whole. It must be a ClientHello within kMaxClientHelloBytes,
/// and its records must end within kMaxClientHelloStreamBytes; what follows
/// the message is not looked at.
HandshakeMessage readClientHelloMessage(std::span<const std::uint8_t> stream);

}  // namespace corvex::wire
