// What a running tunnel shares with its connections and with the service.
#include "tunnel/tunnel_state.hpp"

#include <algorithm>

#include "tls/certificate_facts.hpp"
#include "tunnel/address.hpp"

namespace corvex::tunnel {

namespace {

// Absent and negative values both become zero: -5 gives max(-5, 0) = 0.
std::int32_t positiveOrZero(const config::Optional<std::int32_t>& value) {
  return std::max(value.value_or(0), 0);
}

// The start checked the values; a child handed a configuration runs it as
// checked.
ProxySettings checkedProxySettings(const config::Tunnel& tunnel) {
  Result<ProxySettings> settings = proxySettings(tunnel);
  return settings ? std::move(*settings) : ProxySettings{};
}

// Routes and a v2 header need what the client's handshake agreed on before
// the dial.
bool handshakeBeforeDial(const config::Tunnel& tunnel, const ProxySettings& proxy) {
  if (tunnel.Listen.HandshakeFirst.value_or(false) || proxy.send == ProxyVersion::V2) return true;
  // Asks the record, not the state's `routes`: this runs among the constructor's initialisers,
  // before that member exists.
  if (!tunnel.Listen.Routes) return false;
  return !tunnel.Listen.Routes->empty();
}

std::shared_ptr<tls::TicketKeyStore> ticketKeyStore(const config::TCPListen& listen) {
  if (listen.TicketKeyList.empty()) return nullptr;
  return std::make_shared<tls::TicketKeyStore>(listen.TicketKeyList);
}

}  // namespace

std::int64_t relayLimit(const config::Tunnel& record) {
  return positiveOrZero(record.Listen.MaxConnections);
}

TunnelState::TunnelState(config::Tunnel record, Notices notices,
                         std::shared_ptr<RelayCount> relayCount, std::size_t workers,
                         std::shared_ptr<observe::TunnelMetrics> carried,
                         std::shared_ptr<tls::TicketKeyStore> carriedKeys)
    : tunnel(std::move(record)),
      name(tunnel.Name()),
      backend(backendTarget(tunnel.Connect)),
      // Keep-alive and user time-out are TCP's: ignored for a socket file.
      clientTcp(config::socketFile(tunnel.Listen.Unix)
                    ? transport::TcpTuning{}
                    : transport::tcpTuning(tunnel.Listen.KeepAlive, tunnel.Listen.UserTimeout)),
      proxy(checkedProxySettings(tunnel)),
      dialTimeout(tunnel::dialTimeout(tunnel.Connect.Timeout)),
      relay{std::chrono::seconds(positiveOrZero(tunnel.Listen.IdleTimeout)),
            std::chrono::seconds(positiveOrZero(tunnel.Listen.HandshakeTimeout)), relayCount.get()},
      handshakeFirst(listensWithTls() && handshakeBeforeDial(tunnel, proxy)),
      passthrough(tunnel.Listen.Passthrough.value_or(false)),
      notices(std::move(notices)),
      ticketKeys(carriedKeys ? std::move(carriedKeys) : ticketKeyStore(tunnel.Listen)),
      relays(std::move(relayCount)),
      metrics(carried ? std::move(carried)
                      : std::make_shared<observe::TunnelMetrics>(name, workers)) {
  makeRoutes(tunnel.Listen, routes);
}

// The plan only borrows: its pointers lead into this state, so the state and the chosen route must
// outlive it. It carries the TLS slot, not the context inside, so a context replaced by a reload
// is seen when the slot is next read.
DialPlan TunnelState::dialPlan(std::string_view serverName) const {
  if (const RouteState* route = pickRoute(routes, serverName)) {
    return DialPlan{&route->target,  route->dialTimeout,
                    &route->connect, route->connect.ConnectTLS ? &route->tls : nullptr,
                    route->send,     route};
  }
  return DialPlan{&backend,        dialTimeout,
                  &tunnel.Connect, tunnel.Connect.ConnectTLS ? &connectTls : nullptr,
                  proxy.send,      nullptr};
}

// The constructor calls this while later members are still unset, so it may read nothing but
// `tunnel`.
bool TunnelState::listensWithTls() const {
  return tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
}

bool TunnelState::usesTls() const {
  if (listensWithTls() || tunnel.Connect.ConnectTLS) return true;
  for (const RouteState& route : routes) {
    if (route.connect.ConnectTLS) return true;
  }
  return false;
}

tls::SessionResumption TunnelState::resumption() const {
  // The metrics outlive every context: connections hold the state.
  const observe::TunnelMetrics* counts = metrics.get();
  return {ticketKeys, [counts](bool resumed) { counts->mine().handshakeDone(resumed); }};
}

void TunnelState::showCertificates(const config::Tunnel& record) {
  std::vector<observe::CertificateExpiry> expiries;
  const auto add = [&](const config::List<config::CertKeyPair>& certs, const char* side) {
    if (!certs) return;
    for (const config::CertKeyPair& pair : *certs) {
      if (auto notAfter = tls::certificateNotAfter(pair.CertPem)) {
        expiries.push_back({side, pair.CertFile, *notAfter});
      }
    }
  };
  add(record.Listen.Certs, "listen");
  if (record.Connect.ConnectTLS) add(record.Connect.Certs, "connect");
  if (record.Listen.Routes) {
    for (const config::Route& route : *record.Listen.Routes) {
      if (route.Connect.ConnectTLS) add(route.Connect.Certs, "connect");
    }
  }
  metrics->setCertificates(std::move(expiries));
}

}  // namespace corvex::tunnel
