// The connection log's lines: one JSON object per event, built without I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/session_details.hpp"

namespace corvex::observe {

using Clock = std::chrono::system_clock;

/// A relayed connection that ended.
struct ClosedEvent {
  Clock::time_point time;
  std::string tunnel;
  std::string client;
  std::string backend;
  std::uint64_t up = 0;    // client to backend
  std::uint64_t down = 0;  // backend to client
  std::int64_t durationMs = 0;
  std::string end;  // which side ended it and how, e.g. "client-eof"
  std::optional<tls::SessionDetails> clientTls;
  std::optional<tls::SessionDetails> backendTls;
  std::string id;     // the connection's id; empty: none written
  std::string route;  // the route taken by server name; empty: the tunnel's own connect
};

/// A connection that never became a relay.
struct FailedEvent {
  Clock::time_point time;
  std::string event;  // "dial-failed", "handshake-failed" or "refused"
  std::string tunnel;
  std::string client;
  std::string side;  // "client" or "backend" for a failed handshake, else empty
  std::string error;
  std::string id;     // the connection's id; empty: none written
  std::string route;  // as in ClosedEvent
};

/// "2026-12-16T04:33:23.123Z": RFC 3339 in UTC with milliseconds.
std::string rfc3339Millis(Clock::time_point time);

/// The log lines, each a JSON object ending in a line feed.
std::string closedLine(const ClosedEvent& event);
std::string failedLine(const FailedEvent& event);
/// A console message: its label and text, colour codes removed.
std::string messageLine(Clock::time_point time, std::string_view label, std::string_view text);
/// The count of lines dropped because the writer fell behind.
std::string droppedLine(Clock::time_point time, std::uint64_t dropped);

/// `text` without ANSI select-graphic-rendition sequences.
std::string withoutColours(std::string_view text);

}  // namespace corvex::observe
