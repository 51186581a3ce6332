/*
 * Converts between socket endpoints and PROXY header structures, and builds the header sent to a
 * backend. On the way in, addressesOf packs two endpoints into a header through endpointOf;
 * sourceText goes the other way through addressOf to get printable text. outgoingProxyHeader takes
 * such addresses, replaces whatever else the header held, and passes the result to the version 1
 * or version 2 writer. No state is kept between calls.
 */
#include "tunnel/proxy_addresses.hpp"

#include <algorithm>

#include "tunnel/address.hpp"
#include "wire/proxy_v1.hpp"
#include "wire/proxy_v2.hpp"

namespace corvex::tunnel {

namespace {

// An IPv4 address fills only the first four bytes of the array, an IPv6 address all sixteen. The
// family is not recorded here, so the caller must keep it beside the result.
wire::ProxyEndpoint endpointOf(const asio::ip::tcp::endpoint& endpoint) {
  wire::ProxyEndpoint out;
  out.port = endpoint.port();
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    out.address = address.to_v6().to_bytes();
  }
  return out;
}

// Every family but Inet4 is read as sixteen IPv6 bytes, so call this only for Inet4 and Inet6, as
// sourceText does.
asio::ip::address addressOf(wire::ProxyFamily family, const wire::ProxyEndpoint& endpoint) {
  if (family == wire::ProxyFamily::Inet4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(endpoint.address.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  return asio::ip::address_v6(endpoint.address);
}

// The SSL TLV of a TLS client: a verified client certificate sets both
// certificate bits and names its subject's CN; a verify result of 0 means
// verified or not asked for, as the protocol reads it.
wire::ProxyTlv sslTlv(const tls::SessionDetails& session) {
  wire::ProxySsl ssl;
  ssl.client = wire::kClientSsl;
  const bool sentCertificate = !session.peerSubject.empty();
  if (sentCertificate) ssl.client |= wire::kClientCertConn | wire::kClientCertSess;
  // A certificate that failed verification gives 1 here with both certificate bits still set, and
  // its CN is withheld below.
  ssl.verify = sentCertificate && !session.peerVerified ? 1 : 0;
  ssl.subs.push_back({wire::tlv::kSslVersion, session.version});
  if (sentCertificate && session.peerVerified && !session.peerCommonName.empty()) {
    ssl.subs.push_back({wire::tlv::kSslCn, session.peerCommonName});
  }
  return {wire::tlv::kSsl, wire::sslTlvValue(ssl)};
}

}  // namespace

wire::ProxyHeader addressesOf(const asio::ip::tcp::endpoint& source,
                              const asio::ip::tcp::endpoint& destination) {
  wire::ProxyHeader header;
  header.family = source.address().is_v4() ? wire::ProxyFamily::Inet4 : wire::ProxyFamily::Inet6;
  header.source = endpointOf(source);
  header.destination = endpointOf(destination);
  return wire::withMappedAddressesAsInet4(std::move(header));
}

std::string sourceText(const wire::ProxyHeader& addresses) {
  switch (addresses.family) {
    case wire::ProxyFamily::Inet4:
    case wire::ProxyFamily::Inet6:
      return addressText(addressOf(addresses.family, addresses.source).to_string(),
                         addresses.source.port);
    case wire::ProxyFamily::Unix:
      return addresses.source.path;
    case wire::ProxyFamily::Unspecified:
      break;
  }
  return {};
}

std::string outgoingProxyHeader(ProxyVersion version, const wire::ProxyHeader& addresses,
                                const ClientFacts& facts) {
  wire::ProxyHeader header = addresses;
  header.local = false;
  // TLVs that arrived with an accepted header are dropped, so the backend sees only those added
  // below.
  header.tlvs.clear();
  if (version == ProxyVersion::V1) {
    header.version = 1;
    return wire::writeProxyV1(header);
  }
  // Any version but V1 gets here, None included, so callers must rule out None first.
  header.version = 2;
  if (const tls::SessionDetails* session = facts.tls) {
    if (!session->alpn.empty()) header.tlvs.push_back({wire::tlv::kAlpn, session->alpn});
    if (!session->serverName.empty()) {
      header.tlvs.push_back({wire::tlv::kAuthority, session->serverName});
    }
    header.tlvs.push_back(sslTlv(*session));
  }
  if (!facts.connectionId.empty()) {
    header.tlvs.push_back({wire::tlv::kUniqueId, std::string(facts.connectionId)});
  }
  return wire::writeProxyV2(header);
}

}  // namespace corvex::tunnel
