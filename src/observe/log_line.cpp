// The connection log's lines: one JSON object per event, built without I/O.
#include "observe/log_line.hpp"

#include <ctime>

#include "core/json_string.hpp"

namespace corvex::observe {

namespace {

// Appends members to one JSON object, in the order they are given.
class JsonObject {
 public:
  // Encodes the value as a JSON string; raw() takes text that is already JSON.
  JsonObject& text(std::string_view key, std::string_view value) {
    return raw(key, encodeJsonString(value));
  }
  JsonObject& number(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObject& signedNumber(std::string_view key, std::int64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObject& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  JsonObject& raw(std::string_view key, std::string_view json) {
    // An empty buffer means no member yet, so the first one opens the object and later ones add a
    // comma. Keys are not checked for duplicates.
    out_ += out_.empty() ? "{" : ",";
    out_ += encodeJsonString(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  // The closing brace is added to a copy and never stored, so members can still be added
  // afterwards.
  std::string object() const { return out_.empty() ? "{}" : out_ + "}"; }
  std::string line() const { return object() + "\n"; }

 private:
  std::string out_;
};

// Gives every kind of line the same start: time, event, then the id if there is one.
JsonObject head(Clock::time_point time, std::string_view event, std::string_view id = {}) {
  JsonObject json;
  json.text("time", rfc3339Millis(time)).text("event", event);
  if (!id.empty()) json.text("id", id);
  return json;
}

// Empty details are left out instead of being written as empty strings; the fingerprint appears
// only along with a subject. "resumed" is always written.
std::string tlsObject(const tls::SessionDetails& tls) {
  JsonObject json;
  json.text("version", tls.version).text("cipher", tls.cipher);
  if (!tls.serverName.empty()) json.text("server_name", tls.serverName);
  if (!tls.alpn.empty()) json.text("alpn", tls.alpn);
  json.flag("resumed", tls.resumed);
  if (!tls.peerSubject.empty()) {
    json.text("peer_subject", tls.peerSubject).text("peer_sha256", tls.peerFingerprint);
  }
  if (!tls.allowedAs.empty()) json.text("peer_allowed_as", tls.allowedAs);
  return json.object();
}

}  // namespace

std::string rfc3339Millis(Clock::time_point time) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
  // The remainder is negative for times before 1970 that are not whole seconds; the fraction is
  // then written as 000.
  const int millis = static_cast<int>(sinceEpoch.count() % 1000);
  std::tm utc{};
  // Fills the local struct; gmtime would use a buffer shared between threads.
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  // Pads to three digits, as 7 ms must read ".007Z" and not ".7Z".
  std::snprintf(fraction, sizeof fraction, ".%03dZ", millis < 0 ? 0 : millis);
  return std::string(text, length) + fraction;
}

std::string closedLine(const ClosedEvent& event) {
  JsonObject json = head(event.time, "closed", event.id);
  json.text("tunnel", event.tunnel).text("client", event.client).text("backend", event.backend);
  if (!event.route.empty()) json.text("route", event.route);
  json.number("up", event.up)
      .number("down", event.down)
      .signedNumber("duration_ms", event.durationMs)
      .text("end", event.end);
  // Added raw, because text() would turn the nested object into a quoted string. A side without
  // TLS has no member at all.
  if (event.clientTls) json.raw("client_tls", tlsObject(*event.clientTls));
  if (event.backendTls) json.raw("backend_tls", tlsObject(*event.backendTls));
  return json.line();
}

std::string failedLine(const FailedEvent& event) {
  // The event name comes from the caller, so one function serves all kinds of failure.
  JsonObject json = head(event.time, event.event, event.id);
  json.text("tunnel", event.tunnel).text("client", event.client);
  if (!event.route.empty()) json.text("route", event.route);
  if (!event.side.empty()) json.text("side", event.side);
  json.text("error", event.error);
  return json.line();
}

std::string messageLine(Clock::time_point time, std::string_view label, std::string_view text) {
  // Colours go before the JSON encoding, while the escape byte is still a plain byte that
  // withoutColours can find.
  return head(time, "message").text("label", label).text("text", withoutColours(text)).line();
}

std::string droppedLine(Clock::time_point time, std::uint64_t dropped) {
  return head(time, "dropped").number("lines", dropped).line();
}

std::string withoutColours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Octal 33 is the escape byte. In "\33[31mred" the scan starts at 2, stops at the 'm' at 4 and
    // resumes at 5, which leaves "red". An escape byte without '[' after it is kept.
    if (text[pos] == '\33' && pos + 1 < text.size() && text[pos + 1] == '[') {
      // Parameters and intermediates run up to the final byte, '@' to '~'.
      std::size_t end = pos + 2;
      while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) ++end;
      // If the text ends before a final byte, this passes the end and the loop stops: the
      // unfinished sequence is dropped.
      pos = end + 1;
      continue;
    }
    out += text[pos++];
  }
  return out;
}

}  // namespace corvex::observe
