#include "wire/handshake_records.hpp"

#include <algorithm>
#include <optional>

namespace corvex::wire {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::size_t kRecordHeaderBytes = 5;
constexpr std::size_t kMessageHeaderBytes = 4;
constexpr std::size_t kMaxRecordPayload = 16384;

HandshakeMessage invalid(std::string reason) {
  return HandshakeMessage{HelloParse::Invalid, {}, std::move(reason)};
}

HandshakeMessage tooManyRecords() { return invalid("ClientHello cut into too many records"); }

std::size_t read16(const std::uint8_t* at) { return (std::size_t{at[0]} << 8) | at[1]; }

// What is wrong with the part of a record header that arrived: checked byte
// by byte, so that a stream that is no TLS at all (plain HTTP, a PROXY
// header, an SSLv2 hello) is refused from its first byte.
std::optional<std::string> recordHeaderProblem(std::span<const std::uint8_t> header, bool first) {
  if (header[0] != kHandshakeRecord) {
    return first ? std::string("not a TLS handshake record")
                 : "a record of type " + std::to_string(header[0]) + " inside the ClientHello";
  }
  // Versions 0x0301 (TLS 1.0) to 0x0303: TLS 1.3 clients still write 0x0301.
  if (header.size() > 1 && header[1] != 3) return "unknown record version";
  if (header.size() > 2 && (header[2] < 1 || header[2] > 3)) return "unknown record version";
  if (header.size() < kRecordHeaderBytes) return std::nullopt;
  const std::size_t length = read16(header.data() + 3);
  if (length == 0) return "empty handshake record";
  if (length > kMaxRecordPayload) return "record longer than 16384 bytes";
  return std::nullopt;
}

// The message's whole size once its header arrived.
std::optional<std::size_t> messageSize(std::span<const std::uint8_t> message) {
  if (message.size() < kMessageHeaderBytes) return std::nullopt;
  return kMessageHeaderBytes +
         ((std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3]);
}

// What is wrong with the handshake message header, once its 4 bytes arrived.
std::optional<std::string> messageHeaderProblem(std::span<const std::uint8_t> message) {
  const auto size = messageSize(message);
  if (!size) return std::nullopt;
  if (message[0] != kClientHelloType) {
    return "handshake message of type " + std::to_string(message[0]) + ", not a ClientHello";
  }
  if (*size > kMaxClientHelloBytes) {
    return "ClientHello longer than " + std::to_string(kMaxClientHelloBytes) + " bytes";
  }
  return std::nullopt;
}

bool whole(std::span<const std::uint8_t> message) {
  const auto size = messageSize(message);
  return size && message.size() >= *size;
}

}  // namespace

HandshakeMessage readClientHelloMessage(std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> message;
  std::size_t at = 0;
  while (!whole(message)) {
    // Checked before waiting, so that NeedMore always leaves room to grow.
    if (at + kRecordHeaderBytes > kMaxClientHelloStreamBytes) return tooManyRecords();
    if (at == stream.size()) return HandshakeMessage{};
    const auto header = stream.subspan(at, std::min(kRecordHeaderBytes, stream.size() - at));
    if (auto problem = recordHeaderProblem(header, at == 0)) return invalid(std::move(*problem));
    if (header.size() < kRecordHeaderBytes) return HandshakeMessage{};
    const std::size_t length = read16(header.data() + 3);
    if (at + kRecordHeaderBytes + length > kMaxClientHelloStreamBytes) return tooManyRecords();
    at += kRecordHeaderBytes;
    const auto payload = stream.subspan(at, std::min(length, stream.size() - at));
    message.insert(message.end(), payload.begin(), payload.end());
    if (auto problem = messageHeaderProblem(message)) return invalid(std::move(*problem));
    at += payload.size();
  }
  message.resize(*messageSize(message));
  message.erase(message.begin(), message.begin() + kMessageHeaderBytes);
  return HandshakeMessage{HelloParse::Done, std::move(message), {}};
}

}  // namespace corvex::wire
