// The JSON keys of every configuration record in declared order, shared by decoder and encoder.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "config/model.hpp"
#include "core/text.hpp"

namespace corvex::config::fields {

// Ties each JSON key to a record member at compile time, so that code working on records needs no
// list of fields of its own. Every record type has a Table specialisation holding a tuple of Field
// entries, and the tuple's order is the order of visiting and of indices. forEach walks a record
// through that tuple, find turns a key into a position in it, and isAbsentKey tells a visitor
// which members to leave out. The records in the written namespace have tables of their own, which
// lack the PEM keys. A member missing from its table is invisible to forEach and find.
template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

// Deduces the record and member types from the member pointer, so a table line needs just the key
// and the member. Each member type gives a different Field type, which is why the lists are tuples
// and not arrays.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

/// Specialised for every record type with a tuple `list` of its fields.
template <class Record>
struct Table;

// Table has no general definition, so for a type without a specialisation, such as int, this is
// false rather than an error. A new specialisation must stand before the first use of the concept
// with its type, because the answer may not change later in a build.
template <class T>
concept IsRecord = requires {
  Table<T>::list;
};

template <>
struct Table<CertKeyPair> {
  using R = CertKeyPair;
  // cert and key name files, while cert_pem and key_pem carry the material itself; the written
  // counterpart has no *_pem keys.
  static constexpr auto list = std::tuple{
      field("cert", &R::CertFile), field("key", &R::KeyFile), field("cert_pem", &R::CertPem),
      field("key_pem", &R::KeyPem), field("passphrase", &R::Passphrase)};
};

// A certificate without key or passphrase, unlike CertKeyPair.
template <>
struct Table<CertItem> {
  using R = CertItem;
  static constexpr auto list =
      std::tuple{field("cert", &R::CertFile), field("cert_pem", &R::CertPem)};
};

template <>
struct Table<TCPListen> {
  using R = TCPListen;
  static constexpr auto list = std::tuple{field("address", &R::Addr),
                                          field("port", &R::Port),
                                          field("certs", &R::Certs),
                                          field("client-auth", &R::ClientAuth),
                                          field("client-verify", &R::ClientVerify),
                                          field("ca", &R::CACerts),
                                          field("ca_pem", &R::CADatas),
                                          field("custom", &R::Custom),
                                          field("handshake-timeout", &R::HandshakeTimeout),
                                          field("handshake-first", &R::HandshakeFirst),
                                          field("max-connections", &R::MaxConnections),
                                          field("idle-timeout", &R::IdleTimeout),
                                          field("keepalive", &R::KeepAlive),
                                          field("user-timeout", &R::UserTimeout),
                                          field("accept-proxy", &R::AcceptProxy),
                                          field("proxy-from", &R::ProxyFrom),
                                          field("unix", &R::Unix),
                                          field("unix-mode", &R::UnixMode),
                                          field("allow-names", &R::AllowNames),
                                          field("allow-uris", &R::AllowUris),
                                          field("allow-keys", &R::AllowKeys),
                                          field("routes", &R::Routes),
                                          field("passthrough", &R::Passthrough),
                                          field("ticket-keys", &R::TicketKeys)};
};

template <>
struct Table<TCPConnect> {
  using R = TCPConnect;
  static constexpr auto list = std::tuple{field("address", &R::Addr),
                                          field("port", &R::Port),
                                          field("timeout", &R::Timeout),
                                          field("tls", &R::ConnectTLS),
                                          field("server-name", &R::ServerName),
                                          field("certs", &R::Certs),
                                          field("server-verify", &R::ServerVerify),
                                          field("ca", &R::CACerts),
                                          field("ca_pem", &R::CADatas),
                                          field("custom", &R::Custom),
                                          field("keepalive", &R::KeepAlive),
                                          field("user-timeout", &R::UserTimeout),
                                          field("proxy-protocol", &R::ProxyProtocol),
                                          field("unix", &R::Unix),
                                          field("allow-names", &R::AllowNames),
                                          field("allow-uris", &R::AllowUris),
                                          field("allow-keys", &R::AllowKeys),
                                          field("session-reuse", &R::SessionReuse)};
};

template <>
struct Table<Route> {
  using R = Route;
  static constexpr auto list =
      std::tuple{field("server-names", &R::ServerNames), field("connect", &R::Connect)};
};

template <>
struct Table<Tunnel> {
  using R = Tunnel;
  static constexpr auto list =
      std::tuple{field("listen", &R::Listen), field("connect", &R::Connect)};
};

template <>
struct Table<Config> {
  using R = Config;
  static constexpr auto list = std::tuple{field("user", &R::User),
                                          field("group", &R::Group),
                                          field("log", &R::Log),
                                          field("metrics", &R::Metrics),
                                          field("drain-timeout", &R::DrainTimeout),
                                          field("tunnels", &R::Tunnels)};
};

template <>
struct Table<written::CertKeyPair> {
  using R = written::CertKeyPair;
  // Has the file names and the passphrase but no cert_pem or key_pem, so find gives npos for those
  // two keys on this record.
  static constexpr auto list = std::tuple{field("cert", &R::CertFile), field("key", &R::KeyFile),
                                          field("passphrase", &R::Passphrase)};
};

template <>
struct Table<written::TCPListen> {
  using R = written::TCPListen;
  static constexpr auto list = std::tuple{field("address", &R::Addr),
                                          field("port", &R::Port),
                                          field("certs", &R::Certs),
                                          field("client-auth", &R::ClientAuth),
                                          field("client-verify", &R::ClientVerify),
                                          field("ca", &R::CACerts),
                                          field("custom", &R::Custom),
                                          field("handshake-timeout", &R::HandshakeTimeout),
                                          field("handshake-first", &R::HandshakeFirst),
                                          field("max-connections", &R::MaxConnections),
                                          field("idle-timeout", &R::IdleTimeout),
                                          field("keepalive", &R::KeepAlive),
                                          field("user-timeout", &R::UserTimeout),
                                          field("accept-proxy", &R::AcceptProxy),
                                          field("proxy-from", &R::ProxyFrom),
                                          field("unix", &R::Unix),
                                          field("unix-mode", &R::UnixMode),
                                          field("allow-names", &R::AllowNames),
                                          field("allow-uris", &R::AllowUris),
                                          field("allow-keys", &R::AllowKeys),
                                          field("routes", &R::Routes),
                                          field("passthrough", &R::Passthrough),
                                          field("ticket-keys", &R::TicketKeys)};
};

template <>
struct Table<written::TCPConnect> {
  using R = written::TCPConnect;
  static constexpr auto list = std::tuple{field("address", &R::Addr),
                                          field("port", &R::Port),
                                          field("timeout", &R::Timeout),
                                          field("tls", &R::ConnectTLS),
                                          field("server-name", &R::ServerName),
                                          field("certs", &R::Certs),
                                          field("server-verify", &R::ServerVerify),
                                          field("ca", &R::CACerts),
                                          field("custom", &R::Custom),
                                          field("keepalive", &R::KeepAlive),
                                          field("user-timeout", &R::UserTimeout),
                                          field("proxy-protocol", &R::ProxyProtocol),
                                          field("unix", &R::Unix),
                                          field("allow-names", &R::AllowNames),
                                          field("allow-uris", &R::AllowUris),
                                          field("allow-keys", &R::AllowKeys),
                                          field("session-reuse", &R::SessionReuse)};
};

template <>
struct Table<written::Route> {
  using R = written::Route;
  static constexpr auto list =
      std::tuple{field("server-names", &R::ServerNames), field("connect", &R::Connect)};
};

template <>
struct Table<written::Tunnel> {
  using R = written::Tunnel;
  static constexpr auto list =
      std::tuple{field("listen", &R::Listen), field("connect", &R::Connect)};
};

template <>
struct Table<written::Config> {
  using R = written::Config;
  static constexpr auto list = std::tuple{field("user", &R::User),
                                          field("group", &R::Group),
                                          field("log", &R::Log),
                                          field("metrics", &R::Metrics),
                                          field("drain-timeout", &R::DrainTimeout),
                                          field("tunnels", &R::Tunnels)};
};

/// True for an optional key that the record does not hold: every written
/// form leaves it out. A list is never left out (absent is written null).
template <class T>
bool isAbsentKey(const T&) {
  // The general case: a plain member is always held, so an empty text or a zero is still written
  // with its key.
  return false;
}
// More specialised than the general template, so overload resolution picks it for optional
// members.
template <class T>
bool isAbsentKey(const Optional<T>& value) {
  // Tests presence, not content: an optional that holds 0 or an empty text keeps its key.
  return !value;
}
template <class T>
bool isAbsentKey(const List<T>&) {
  // False whether or not the list is held, so visitors receive absent lists too and must handle
  // them; the brace form prints them as "[]".
  return false;
}

/// Calls visit(index, key, member) for every field of `record` in declared
/// order; `member` is const when `record` is.
template <class Record, class Visit>
requires IsRecord<std::remove_const_t<Record>>
void forEach(Record& record, Visit&& visit) {
  // The table is looked up without const, since the specialisations name the plain types; the
  // member then takes its constness from the record.
  std::apply(
      [&](const auto&... entries) {
        // The fold over the comma operator runs left to right, so the index follows the declared
        // order. What visit returns is dropped, so a visitor cannot end the walk early; it can
        // merely return at once for a field, as the brace form does for absent keys.
        std::size_t index = 0;
        (visit(index++, entries.key, record.*(entries.member)), ...);
      },
      Table<std::remove_const_t<Record>>::list);
}

/// The field that `key` selects: an exact match first, otherwise a match under
/// case folding; npos when there is none.
template <IsRecord Record>
std::size_t find(std::string_view key) {
  // Built at compile time from the same tuple that forEach walks, so a position found here equals
  // the index given to visit. For Route, "connect" gives 1 in both.
  constexpr auto keys = std::apply(
      [](const auto&... entries) {
        return std::array<std::string_view, sizeof...(entries)>{entries.key...};
      },
      Table<Record>::list);
  // This pass covers all keys before any folding starts, so an exact spelling wins even over an
  // earlier key that differs from it in case alone.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  // Reached when no key matches exactly: "Server-Names" on Route fails above and gives 0 here.
  // Folding evens out case but not punctuation, so "server_names" still finds nothing.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (text::equalFold(keys[i], key)) return i;
  }
  // The largest std::size_t, beyond any table position; callers must test for it before using the
  // result as an index.
  return static_cast<std::size_t>(-1);
}

}  // namespace corvex::config::fields
