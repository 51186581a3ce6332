/*
 * Checks how the two endpoints of a connection become an address record, and how that record is
 * written as log text or as an outgoing PROXY protocol header. addressesOf builds the record, then
 * sourceText or outgoingProxyHeader turns it into bytes. Version 1 headers are text and compared
 * literally; version 2 headers are binary, so they go back through the project's own parser and
 * are checked field by field. That makes those tests a round trip: an error made alike in writer
 * and parser would not show.
 */
#include "tunnel/proxy_addresses.hpp"

#include <gtest/gtest.h>

#include "wire/proxy_v2.hpp"

namespace corvex::tunnel {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Reads back a header that must fill `bytes` exactly: a shorter parsed length would mean stray
// bytes that the backend takes for payload. The checks do not stop the test, so after a failure
// the caller still gets whatever header the parser left.
wire::ProxyHeader parsed(const std::string& bytes) {
  const auto result =
      wire::parseProxyHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_EQ(result.state, wire::ProxyParse::Done) << result.reason;
  EXPECT_EQ(result.length, bytes.size());
  return result.header;
}

// Gives the value of the first field of this type, or null when there is none. The pointer leads
// into `header`, which must outlive it.
const std::string* tlv(const wire::ProxyHeader& header, std::uint8_t type) {
  for (const wire::ProxyTlv& field : header.tlvs) {
    if (field.type == type) return &field.value;
  }
  return nullptr;
}

TEST(ProxyAddresses, SourceTextAndDualStackClients) {
  struct Case {
    const char* source;
    const char* destination;
    const char* text;
    wire::ProxyFamily family;
  };
  // The mapped case needs both ends turned back into IPv4: the family describes source and
  // destination together.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.2", "192.0.2.1:4000", wire::ProxyFamily::Inet4},
      {"2001:db8::1", "2001:db8::2", "[2001:db8::1]:4000", wire::ProxyFamily::Inet6},
      // a dual-stack listener's IPv4 client is written as IPv4
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", "192.0.2.1:4000", wire::ProxyFamily::Inet4},
  };
  for (const Case& c : cases) {
    const wire::ProxyHeader addresses =
        addressesOf(tcp::endpoint(make_address(c.source), 4000),
                    tcp::endpoint(make_address(c.destination), 443));
    EXPECT_EQ(addresses.family, c.family) << c.source;
    EXPECT_EQ(sourceText(addresses), c.text);
  }
  wire::ProxyHeader unix;
  unix.family = wire::ProxyFamily::Unix;
  unix.source.path = "/run/client.sock";
  EXPECT_EQ(sourceText(unix), "/run/client.sock");
  // A default header holds no address, and its text is empty rather than something like ":0".
  EXPECT_EQ(sourceText(wire::ProxyHeader{}), "");
}

TEST(ProxyAddresses, VersionOneCarriesOnlyTheAddresses) {
  const wire::ProxyHeader addresses = addressesOf(tcp::endpoint(make_address("192.0.2.1"), 4000),
                                                  tcp::endpoint(make_address("192.0.2.2"), 443));
  tls::SessionDetails session;
  session.version = "TLSv1.3";
  // The session and the id are passed on purpose: the version 1 line has no place for them, and
  // they must not change it.
  EXPECT_EQ(outgoingProxyHeader(ProxyVersion::V1, addresses, {&session, "00ff"}),
            "PROXY TCP4 192.0.2.1 192.0.2.2 4000 443\r\n");
  // Without known addresses the line still has to be sent, since a backend that expects a header
  // waits for one.
  EXPECT_EQ(outgoingProxyHeader(ProxyVersion::V1, wire::ProxyHeader{}, {}), "PROXY UNKNOWN\r\n");
}

TEST(ProxyAddresses, VersionTwoTellsTheClientSessionAndTheId) {
  const wire::ProxyHeader addresses = addressesOf(tcp::endpoint(make_address("2001:db8::1"), 4000),
                                                  tcp::endpoint(make_address("2001:db8::2"), 443));
  tls::SessionDetails session;
  session.version = "TLSv1.3";
  session.alpn = "h2";
  session.serverName = "api.example.test";
  session.peerSubject = "CN=client one,O=Example";
  session.peerCommonName = "client one";
  session.peerVerified = true;
  const wire::ProxyHeader header =
      parsed(outgoingProxyHeader(ProxyVersion::V2, addresses, {&session, "0123456789abcdef"}));
  EXPECT_FALSE(header.local);
  EXPECT_EQ(header.family, wire::ProxyFamily::Inet6);
  EXPECT_EQ(header.source, addresses.source);
  EXPECT_EQ(header.destination.port, 443);
  // Stops the test here when the field is absent, because the next line dereferences the pointer.
  ASSERT_NE(tlv(header, wire::tlv::kAlpn), nullptr);
  EXPECT_EQ(*tlv(header, wire::tlv::kAlpn), "h2");
  EXPECT_EQ(*tlv(header, wire::tlv::kAuthority), "api.example.test");
  EXPECT_EQ(*tlv(header, wire::tlv::kUniqueId), "0123456789abcdef");
  const auto ssl = wire::parseSslTlv(*tlv(header, wire::tlv::kSsl));
  ASSERT_TRUE(ssl);
  // The three bits say that the client used TLS, and that it gave a certificate on this connection
  // and in this session.
  EXPECT_EQ(ssl->client, wire::kClientSsl | wire::kClientCertConn | wire::kClientCertSess);
  // Zero is the protocol's value for a certificate that was verified.
  EXPECT_EQ(ssl->verify, 0U);
  // Comparing the whole list also fixes the order and rules out extras: the common name is sent,
  // the full subject with its "O=Example" is not.
  EXPECT_EQ(ssl->subs, (std::vector<wire::ProxyTlv>{{wire::tlv::kSslVersion, "TLSv1.3"},
                                                    {wire::tlv::kSslCn, "client one"}}));

  // A certificate that was sent and not verified names no CN; a plain client
  // gets no SSL field at all.
  session.peerVerified = false;
  // The same session, now unverified and with an empty id; the empty id must leave the field out
  // instead of sending one of length zero.
  const wire::ProxyHeader unverified =
      parsed(outgoingProxyHeader(ProxyVersion::V2, addresses, {&session, ""}));
  const auto unverifiedSsl = wire::parseSslTlv(*tlv(unverified, wire::tlv::kSsl));
  ASSERT_TRUE(unverifiedSsl);
  EXPECT_NE(unverifiedSsl->verify, 0U);
  // The one field left is the TLS version.
  EXPECT_EQ(unverifiedSsl->subs.size(), 1U);
  EXPECT_EQ(tlv(unverified, wire::tlv::kUniqueId), nullptr);
  const wire::ProxyHeader plain = parsed(outgoingProxyHeader(ProxyVersion::V2, addresses, {}));
  EXPECT_TRUE(plain.tlvs.empty());
}

}  // namespace
}  // namespace corvex::tunnel
