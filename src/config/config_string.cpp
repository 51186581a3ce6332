// Text forms of the configuration records: indented JSON, or the brace form
// when a record cannot be encoded.
#include "config/config_string.hpp"

#include <array>
#include <exception>
#include <utility>

#include "config/fields.hpp"
#include "config/json_encode.hpp"

namespace corvex::config {

namespace {

// The record field behind each JSON key; a key names the same field name in
// every record that has it.
std::string_view fieldName(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kNames = {{
      {"user", "User"},
      {"group", "Group"},
      {"tunnels", "Tunnels"},
      {"listen", "Listen"},
      {"connect", "Connect"},
      {"address", "Addr"},
      {"port", "Port"},
      {"timeout", "Timeout"},
      {"tls", "ConnectTLS"},
      {"server-name", "ServerName"},
      {"certs", "Certs"},
      {"client-auth", "ClientAuth"},
      {"client-verify", "ClientVerify"},
      {"server-verify", "ServerVerify"},
      {"ca", "CACerts"},
      {"ca_pem", "CADatas"},
      {"custom", "Custom"},
      {"cert", "CertFile"},
      {"key", "KeyFile"},
      {"cert_pem", "CertPem"},
      {"key_pem", "KeyPem"},
      {"passphrase", "Passphrase"},
      {"handshake-timeout", "HandshakeTimeout"},
      {"handshake-first", "HandshakeFirst"},
      {"max-connections", "MaxConnections"},
      {"idle-timeout", "IdleTimeout"},
      {"keepalive", "KeepAlive"},
      {"user-timeout", "UserTimeout"},
      {"accept-proxy", "AcceptProxy"},
      {"proxy-from", "ProxyFrom"},
      {"unix", "Unix"},
      {"unix-mode", "UnixMode"},
      {"proxy-protocol", "ProxyProtocol"},
      {"allow-names", "AllowNames"},
      {"allow-uris", "AllowUris"},
      {"allow-keys", "AllowKeys"},
      {"routes", "Routes"},
      {"server-names", "ServerNames"},
      {"passthrough", "Passthrough"},
      {"ticket-keys", "TicketKeys"},
      {"session-reuse", "SessionReuse"},
      {"log", "Log"},
      {"metrics", "Metrics"},
      {"drain-timeout", "DrainTimeout"},
  }};
  for (const auto& [jsonKey, name] : kNames) {
    if (jsonKey == key) return name;
  }
  return key;
}

// Text goes out raw, without quotes or escapes, so a space or brace inside a value looks like a
// separator. The brace form is for reading, not for parsing back.
void appendBrace(std::string& out, const std::string& text) { out += text; }
void appendBrace(std::string& out, std::int32_t number) { out += std::to_string(number); }
void appendBrace(std::string& out, bool flag) { out += flag ? "true" : "false"; }
// Lists hold records and records hold lists, so these overloads call one another. Declaring them
// ahead of the bodies lets ordinary lookup find each one from the templates below.
template <class T>
void appendBrace(std::string& out, const std::vector<T>& elements);
template <class T>
void appendBrace(std::string& out, const List<T>& list);
template <fields::IsRecord Record>
void appendBrace(std::string& out, const Record& record);

template <class T>
void appendBrace(std::string& out, const Optional<T>& value) {
  // The value must be present; the record overload ensures this by skipping absent keys before it
  // gets here.
  appendBrace(out, *value);
}

template <class T>
void appendBrace(std::string& out, const std::vector<T>& elements) {
  out += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The space goes before every element but the first, so two elements give "[a b]" and none
    // give "[]".
    if (i > 0) out += ' ';
    appendBrace(out, elements[i]);
  }
  out += ']';
}

template <class T>
void appendBrace(std::string& out, const List<T>& list) {
  if (list) {
    appendBrace(out, *list);
  } else {
    // Same text as an empty list, so this form does not tell absent from empty.
    out += "[]";
  }
}

template <fields::IsRecord Record>
void appendBrace(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  fields::forEach(record, [&](std::size_t, std::string_view key, const auto& member) {
    // Must come before the separator and the dereference: an absent key then leaves neither a
    // stray space nor an empty Optional to read.
    if (fields::isAbsentKey(member)) return;
    if (!first) out += ' ';
    first = false;
    // The label is the record's field name, so the key "address" appears as "Addr:".
    out.append(fieldName(key)).append(":");
    appendBrace(out, member);
  });
  out += '}';
}

template <class Record>
std::string braceFormOf(const Record& record) {
  std::string out;
  appendBrace(out, record);
  return out;
}

// The encoder has no error result; the only way it fails is by throwing
// (allocation), and that must not end the program.
template <class Record, class Encode>
std::string encodedOrBrace(const Record& record, Encode encode) {
  try {
    // The encoder returns a whole string, so a throw leaves no partial JSON behind and the brace
    // form starts from nothing.
    return encode(record, kDisplayIndent);
  } catch (const std::exception&) {
    return braceFormOf(record);
  }
}

}  // namespace

std::string braceForm(const Config& config) { return braceFormOf(config); }
std::string braceForm(const written::Config& config) { return braceFormOf(config); }

// Goes through the encoder for written records, while Config::String uses the one for the complete
// configuration; the indent and the fallback are shared.
std::string indentedText(const written::Config& config) {
  return encodedOrBrace(config, [](const written::Config& record, std::string_view indent) {
    return encodeWrittenConfig(record, indent);
  });
}

// Indented for display; the launch calls encodeConfig itself with its own indent and has no brace
// fallback.
std::string Config::String() const {
  return encodedOrBrace(*this, [](const Config& record, std::string_view indent) {
    return encodeConfig(record, indent);
  });
}

}  // namespace corvex::config
