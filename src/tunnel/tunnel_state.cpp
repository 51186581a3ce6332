// What a running tunnel shares with its connections and with the service.
#include "tunnel/tunnel_state.hpp"

#include <algorithm>

#include "tls/certificate_facts.hpp"
#include "tunnel/address.hpp"

namespace corvex::tunnel {

namespace {

std::int32_t positiveOrZero(const config::Optional<std::int32_t>& value) {
  return std::max(value.value_or(0), 0);
}

}  // namespace

TunnelState::TunnelState(config::Tunnel record, Notices notices, std::function<void()> relayEnded,
                         std::size_t workers)
    : tunnel(std::move(record)),
      name(tunnel.Name()),
      backend(backendTarget(tunnel.Connect)),
      // Keep-alive and user time-out are TCP's: ignored for a socket file.
      clientTcp(config::socketFile(tunnel.Listen.Unix)
                    ? transport::TcpTuning{}
                    : transport::tcpTuning(tunnel.Listen.KeepAlive, tunnel.Listen.UserTimeout)),
      dialTimeout(tunnel::dialTimeout(tunnel.Connect.Timeout)),
      relay{std::chrono::seconds(positiveOrZero(tunnel.Listen.IdleTimeout)),
            std::chrono::seconds(positiveOrZero(tunnel.Listen.HandshakeTimeout))},
      handshakeFirst(listensWithTls() && tunnel.Listen.HandshakeFirst.value_or(false)),
      notices(std::move(notices)),
      relays(positiveOrZero(tunnel.Listen.MaxConnections), std::move(relayEnded)),
      metrics(name, workers) {}

bool TunnelState::listensWithTls() const {
  return tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
}

bool TunnelState::usesTls() const { return listensWithTls() || tunnel.Connect.ConnectTLS; }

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
  metrics.setCertificates(std::move(expiries));
}

}  // namespace corvex::tunnel
