// What a running tunnel shares with its connections and with the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/model.hpp"
#include "core/notice.hpp"
#include "observe/counters.hpp"
#include "observe/log_writer.hpp"
#include "tls/resumption.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/proxy_settings.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/relay_count.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/tls_slot.hpp"

namespace corvex::tunnel {

/// Where one connection goes: the tunnel's own connect side or a route's.
struct DialPlan {
  const DialTarget* target = nullptr;
  std::chrono::nanoseconds timeout{0};
  const config::TCPConnect* connect = nullptr;
  const TlsSlot* tls = nullptr;  // null for a plain dial
  ProxyVersion send = ProxyVersion::None;
  const RouteState* route = nullptr;  // null: the tunnel's own connect side
};

/// The relay limit a tunnel's record sets; 0: none.
std::int64_t relayLimit(const config::Tunnel& record);

/// One set of settings of a tunnel: its own copy of the record with what
/// every connection derives from it, and the TLS contexts a certificate
/// reload replaces. Made by the service before the tunnel task starts, and
/// again when a reload gives the tunnel new settings: connections share the
/// one they were accepted with instead of copying it, to their end.
struct TunnelState {
  /// `relays` counts the live relays of the tunnel's listener, whatever
  /// settings they run with; `workers` is the number of workers whose counts
  /// the metrics keep apart. `metrics` carries the counts of settings this
  /// one replaces (the same name); none: counts of its own from zero.
  /// `ticketKeys` carries the key store of settings with the same keys, so
  /// that a key reload made in place stays.
  TunnelState(config::Tunnel record, Notices notices, std::shared_ptr<RelayCount> relays,
              std::size_t workers = 1, std::shared_ptr<observe::TunnelMetrics> metrics = nullptr,
              std::shared_ptr<tls::TicketKeyStore> ticketKeys = nullptr);

  const config::Tunnel tunnel;
  const std::string name;                // the display name of every message
  const DialTarget backend;              // the connect side, taken apart once
  const transport::TcpTuning clientTcp;  // the listen side's settings of accepted sockets
  const ProxySettings proxy;             // PROXY headers accepted and sent
  const std::chrono::nanoseconds dialTimeout;
  // The relay's limits: idle-timeout, and for a TLS listener the bound on
  // clients that have not finished their handshake (a plain listener has no
  // handshake to bound); zero: no limit.
  const RelaySettings relay;
  // A TLS client's handshake before the dial: with handshake-first, when
  // routes choose by its server name, and when the backend's PROXY header
  // tells what the handshake agreed on.
  const bool handshakeFirst;
  // The listener reads the client's hello without ending TLS, and relays it
  // with the rest.
  const bool passthrough;
  const Notices notices;  // where its warnings go

  /// True when the listen side lists certificates: a TLS listener.
  bool listensWithTls() const;
  /// True when either side speaks TLS.
  bool usesTls() const;
  /// Where a client that asked for `serverName` (lower case, empty for none)
  /// goes: the first route that takes the name, else the tunnel's own connect
  /// side.
  DialPlan dialPlan(std::string_view serverName) const;
  /// Shows the end of validity of every certificate `record` holds in the
  /// metrics: its own on the listen side, the client certificates of the
  /// connect side. `record` is the tunnel as started or as reloaded.
  void showCertificates(const config::Tunnel& record);
  /// How the listen side's sessions resume: with the tunnel's ticket keys
  /// when it has some, every finished handshake counted in its metrics.
  tls::SessionResumption resumption() const;

  /// The keys of `ticket-keys`, shared by every listen context the tunnel
  /// builds and replaced by a key reload; null without the key.
  const std::shared_ptr<tls::TicketKeyStore> ticketKeys;
  TlsSlot listenTls;   // empty for a plain listener
  TlsSlot connectTls;  // empty for a plain dial
  Routes routes;       // by server name; empty: every client to `backend`
  /// Shared with the settings before and after these on the same listener.
  const std::shared_ptr<RelayCount> relays;
  /// What the tunnel counted, per worker; read by the metrics endpoint.
  const std::shared_ptr<observe::TunnelMetrics> metrics;
  /// The connection log, when one is kept; owned by whoever runs the service.
  observe::LogWriter* log = nullptr;
};

}  // namespace corvex::tunnel
