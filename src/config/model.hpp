// The configuration records: the full form the program runs on, and the
// written form the configuration display shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/preprocessor.hpp"
#include "core/error.hpp"

namespace corvex::config {

/// A list that is either absent (null in JSON) or present, possibly empty.
template <class T>
using List = std::optional<std::vector<T>>;

/// A key added after the first release: absent unless the file gives it, and
/// then left out of every JSON form, so files and displays without it stay
/// as they were.
template <class T>
using Optional = std::optional<T>;

/// The elements of a list key added after the first release: a type of its
/// own, so that an absent one is left out like any Optional key rather than
/// written null like a List.
template <class T>
struct Items : std::vector<T> {
  using std::vector<T>::vector;
};
template <class T>
using OptionalList = Optional<Items<T>>;

struct CertKeyPair {
  std::string CertFile;    // cert
  std::string KeyFile;     // key
  std::string CertPem;     // cert_pem
  std::string KeyPem;      // key_pem
  std::string Passphrase;  // passphrase
  bool operator==(const CertKeyPair&) const = default;
};

struct CertItem {
  std::string CertFile;  // cert
  std::string CertPem;   // cert_pem
  bool operator==(const CertItem&) const = default;
};

/// One session ticket key of a `ticket-keys` file: the name a ticket
/// carries, then the keys of its MAC (HMAC-SHA256) and of its cipher
/// (AES-256-CBC).
struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> macKey{};
  std::array<unsigned char, 32> cipherKey{};
  bool operator==(const TicketKey&) const = default;
};

/// The bytes of one key, as the file gives it in base64.
inline constexpr std::size_t kTicketKeySize = 16 + 32 + 32;

struct TCPConnect {
  std::string Addr;                      // address
  std::int32_t Port = 0;                 // port
  std::int32_t Timeout = 0;              // timeout, seconds
  bool ConnectTLS = false;               // tls
  std::string ServerName;                // server-name
  List<CertKeyPair> Certs;               // certs
  std::string ServerVerify;              // server-verify
  List<std::string> CACerts;             // ca
  List<CertItem> CADatas;                // ca_pem
  std::string Custom;                    // custom
  Optional<std::int32_t> KeepAlive;      // keepalive, seconds
  Optional<std::int32_t> UserTimeout;    // user-timeout, seconds
  Optional<std::string> ProxyProtocol;   // proxy-protocol, "v1" or "v2"
  Optional<std::string> Unix;            // unix, a socket file's path
  OptionalList<std::string> AllowNames;  // allow-names
  OptionalList<std::string> AllowUris;   // allow-uris
  OptionalList<std::string> AllowKeys;   // allow-keys
  Optional<bool> SessionReuse;           // session-reuse
  bool operator==(const TCPConnect&) const = default;
};

struct Route {
  List<std::string> ServerNames;  // server-names
  TCPConnect Connect;             // connect
  bool operator==(const Route&) const = default;
};

struct TCPListen {
  std::string Addr;                         // address
  std::int32_t Port = 0;                    // port
  List<CertKeyPair> Certs;                  // certs
  std::string ClientAuth;                   // client-auth
  std::string ClientVerify;                 // client-verify
  List<std::string> CACerts;                // ca
  List<CertItem> CADatas;                   // ca_pem
  std::string Custom;                       // custom
  Optional<std::int32_t> HandshakeTimeout;  // handshake-timeout, seconds
  Optional<bool> HandshakeFirst;            // handshake-first
  Optional<std::int32_t> MaxConnections;    // max-connections
  Optional<std::int32_t> IdleTimeout;       // idle-timeout, seconds
  Optional<std::int32_t> KeepAlive;         // keepalive, seconds
  Optional<std::int32_t> UserTimeout;       // user-timeout, seconds
  Optional<bool> AcceptProxy;               // accept-proxy
  OptionalList<std::string> ProxyFrom;      // proxy-from
  Optional<std::string> Unix;               // unix, a socket file's path
  Optional<std::string> UnixMode;           // unix-mode, octal text
  OptionalList<std::string> AllowNames;     // allow-names
  OptionalList<std::string> AllowUris;      // allow-uris
  OptionalList<std::string> AllowKeys;      // allow-keys
  OptionalList<Route> Routes;               // routes
  Optional<bool> Passthrough;               // passthrough
  Optional<std::string> TicketKeys;         // ticket-keys, the key file's path
  /// The keys read from the `ticket-keys` file, first the one that encrypts.
  /// Secret: in no JSON form, so never in a written file; a launch hands
  /// them to the background child apart from its configuration.
  std::vector<TicketKey> TicketKeyList;
  bool operator==(const TCPListen&) const = default;
};

/// The socket file a side uses instead of its address and port: the `unix`
/// key's path, or nothing when the key is absent or empty (an empty path
/// names no file, so the side stays on TCP as if the key were left out).
const std::string* socketFile(const Optional<std::string>& unixKey);

struct Tunnel {
  TCPListen Listen;    // listen
  TCPConnect Connect;  // connect

  /// The display name "<listen address:port -> connect address:port>"; a side
  /// on a socket file shows "unix:<path>" in place of its address and port.
  std::string Name() const;
  bool operator==(const Tunnel&) const = default;
};

struct Config {
  std::string User;                     // user
  std::string Group;                    // group
  Optional<std::string> Log;            // log, the connection log's path
  Optional<std::string> Metrics;        // metrics, the endpoint's address
  Optional<std::int32_t> DrainTimeout;  // drain-timeout, seconds
  List<Tunnel> Tunnels;                 // tunnels

  /// Reads, preprocesses and decodes one configuration file into this record.
  /// Fails with the status query's, the read's, the preprocessor's or the
  /// decoder's error; a directory fails with "<path> isn't a file".
  Status ReadConfigFile(const std::string& path);

  /// As ReadConfigFile, for the content `text` of the file at `path`, with
  /// included files given by `readInclude`.
  Status ReadConfigText(std::string_view text, const std::string& path,
                        const IncludeReader& readInclude);

  /// The whole record as JSON indented by four spaces, or its brace form when
  /// it cannot be encoded.
  std::string String() const;
  bool operator==(const Config&) const = default;
};

/// The configuration as the user wrote it: the full form without the PEM texts.
namespace written {

struct CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string Passphrase;
};

struct TCPConnect {
  std::string Addr;
  std::int32_t Port = 0;
  std::int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  Optional<std::int32_t> KeepAlive;
  Optional<std::int32_t> UserTimeout;
  Optional<std::string> ProxyProtocol;
  Optional<std::string> Unix;
  OptionalList<std::string> AllowNames;
  OptionalList<std::string> AllowUris;
  OptionalList<std::string> AllowKeys;
  Optional<bool> SessionReuse;
};

struct Route {
  List<std::string> ServerNames;
  TCPConnect Connect;
};

struct TCPListen {
  std::string Addr;
  std::int32_t Port = 0;
  List<CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  Optional<std::int32_t> HandshakeTimeout;
  Optional<bool> HandshakeFirst;
  Optional<std::int32_t> MaxConnections;
  Optional<std::int32_t> IdleTimeout;
  Optional<std::int32_t> KeepAlive;
  Optional<std::int32_t> UserTimeout;
  Optional<bool> AcceptProxy;
  OptionalList<std::string> ProxyFrom;
  Optional<std::string> Unix;
  Optional<std::string> UnixMode;
  OptionalList<std::string> AllowNames;
  OptionalList<std::string> AllowUris;
  OptionalList<std::string> AllowKeys;
  OptionalList<Route> Routes;
  Optional<bool> Passthrough;
  Optional<std::string> TicketKeys;
};

struct Tunnel {
  TCPListen Listen;
  TCPConnect Connect;
};

struct Config {
  std::string User;
  std::string Group;
  Optional<std::string> Log;
  Optional<std::string> Metrics;
  Optional<std::int32_t> DrainTimeout;
  List<Tunnel> Tunnels;
};

}  // namespace written

}  // namespace corvex::config
