// The PROXY header, versions 1 and 2: the protocol's own examples, headers
// that arrive in pieces or with the client's bytes behind them, everything
// that must be refused, and what the writers give.
#include "wire/proxy_header.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/crc32c.hpp"
#include "wire/proxy_v1.hpp"
#include "wire/proxy_v2.hpp"

namespace corvex::wire {
namespace {

// The span only borrows the bytes of text, so the string has to outlive every use of it. A span
// over a temporary is good only until the end of the full expression that made it.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Taking text by reference keeps a temporary argument, such as a concatenation or a substr, alive
// for the whole call while the parser reads through the span.
ProxyParseResult parse(const std::string& text) { return parseProxyHeader(bytesOf(text)); }

// Builds the expected endpoint from text. IPv4 is tried first and fills only the first four bytes
// of the address, so the rest keep the value a fresh ProxyEndpoint gives them, and comparisons
// with parsed endpoints depend on that.
ProxyEndpoint endpoint(const char* address, std::uint16_t port) {
  ProxyEndpoint e;
  e.port = port;
  if (::inet_pton(AF_INET, address, e.address.data()) != 1) {
    ::inet_pton(AF_INET6, address, e.address.data());
  }
  return e;
}

// The length is given because the fifth byte is NUL: without the count the string would end after
// "\r\n\r\n".
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header from its parts: command and version, family, then the block.
std::string v2(std::uint8_t command, std::uint8_t family, const std::string& block) {
  std::string out = kSignature;
  out += static_cast<char>(command);
  out += static_cast<char>(family);
  // The block length goes out high byte first, in two bytes. A 12-byte block gives 00 0C; a block
  // over 65535 bytes would not fit the field.
  out += static_cast<char>(block.size() >> 8);
  out += static_cast<char>(block.size() & 0xFF);
  return out + block;
}

// One TLV is a type byte, a two-byte length with the high byte first, then the value. The length
// counts the value alone, so "h2" gives 00 02 and five bytes in all.
std::string tlvBytes(std::uint8_t type, const std::string& value) {
  std::string out(1, static_cast<char>(type));
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  return out + value;
}

// 127.0.0.1:1234 -> 127.0.0.2:80, written out by hand.
const std::string kInet4Block("\x7f\x00\x00\x01\x7f\x00\x00\x02\x04\xd2\x00\x50", 12);

TEST(ProxyHeader, VersionOneExamples) {
  const std::string ffff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    std::string text;
    ProxyFamily family;
    // True for UNKNOWN lines. Their expected endpoints are left empty even where the line carries
    // addresses, so the parser must not report what it read there.
    bool local;
    ProxyEndpoint source, destination;
  };
  const Case cases[] = {
      {"PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", ProxyFamily::Inet4, false,
       endpoint("255.255.255.255", 65535), endpoint("255.255.255.255", 65535)},
      {"PROXY TCP6 " + ffff6 + " " + ffff6 + " 65535 65535\r\n", ProxyFamily::Inet6, false,
       endpoint(ffff6.c_str(), 65535), endpoint(ffff6.c_str(), 65535)},
      {"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", ProxyFamily::Inet4, false,
       endpoint("192.168.0.1", 56324), endpoint("192.168.0.11", 443)},
      {"PROXY TCP6 ::ffff:10.0.0.1 ::1 0 8080\r\n", ProxyFamily::Inet6, false,
       endpoint("::ffff:10.0.0.1", 0), endpoint("::1", 8080)},
      {"PROXY UNKNOWN\r\n", ProxyFamily::Unspecified, true, {}, {}},
      // The longest line the protocol allows: 107 bytes.
      {"PROXY UNKNOWN " + ffff6 + " " + ffff6 + " 65535 65535\r\n",
       ProxyFamily::Unspecified,
       true,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The client's first bytes behind the header are not part of it.
    const ProxyParseResult got = parse(c.text + "\x16\x03\x01\x02\x00 GET / HTTP/1.1\r\n");
    // ASSERT and not EXPECT, because the fields checked below mean nothing unless the parse
    // finished.
    ASSERT_EQ(got.state, ProxyParse::Done) << got.reason;
    // The length covers the header alone, which tells a caller where the client's own data starts.
    EXPECT_EQ(got.length, c.text.size());
    EXPECT_EQ(got.header.version, 1);
    EXPECT_EQ(got.header.family, c.family);
    EXPECT_EQ(got.header.local, c.local);
    EXPECT_EQ(got.header.source, c.source);
    EXPECT_EQ(got.header.destination, c.destination);
  }
}

TEST(ProxyHeader, VersionTwoByHand) {
  // In 0x21 the high half is version 2 and the low half the PROXY command; in 0x11 they are the
  // IPv4 family and the stream transport.
  const ProxyParseResult inet4 = parse(v2(0x21, 0x11, kInet4Block) + "client bytes");
  ASSERT_EQ(inet4.state, ProxyParse::Done) << inet4.reason;
  // 16 bytes of fixed header (12 of signature, command, family and two of length) plus the 12-byte
  // address block. The client bytes behind them are not counted.
  EXPECT_EQ(inet4.length, 28u);
  EXPECT_EQ(inet4.header.version, 2);
  EXPECT_FALSE(inet4.header.local);
  EXPECT_EQ(inet4.header.family, ProxyFamily::Inet4);
  EXPECT_EQ(inet4.header.source, endpoint("127.0.0.1", 1234));
  EXPECT_EQ(inet4.header.destination, endpoint("127.0.0.2", 80));

  // LOCAL, as balancers send for health checks: whatever block it carries
  // is skipped unread.
  for (const std::string& local : {v2(0x20, 0x00, ""), v2(0x20, 0x11, kInet4Block),
                                   v2(0x20, 0x00, std::string("\x01\x00\x09", 3))}) {
    // The third block, 01 00 09, would be refused as a TLV that promises nine bytes and has none,
    // so accepting it shows the block is not parsed.
    const ProxyParseResult got = parse(local);
    ASSERT_EQ(got.state, ProxyParse::Done) << got.reason;
    EXPECT_TRUE(got.header.local);
    // A skipped block still counts towards the length, otherwise its bytes would be taken for
    // client data.
    EXPECT_EQ(got.length, local.size());
  }

  // Unix sockets: two 108-byte paths, NUL-padded; and TLVs after the block.
  std::string unixBlock = std::string("/run/a.sock") + std::string(97, '\0') + "/run/b.sock" +
                          std::string(97, '\0') + tlvBytes(tlv::kAlpn, "h2") +
                          tlvBytes(tlv::kAuthority, "example.test");
  // Each path is 11 characters and 97 NULs, which makes 108. TLVs therefore start at offset 216 of
  // the block, and the block length is what tells the parser that they are there.
  const ProxyParseResult unixHeader = parse(v2(0x21, 0x31, unixBlock));
  ASSERT_EQ(unixHeader.state, ProxyParse::Done) << unixHeader.reason;
  EXPECT_EQ(unixHeader.header.family, ProxyFamily::Unix);
  // The padding is gone from the parsed path: it ends at the first NUL.
  EXPECT_EQ(unixHeader.header.source.path, "/run/a.sock");
  EXPECT_EQ(unixHeader.header.destination.path, "/run/b.sock");
  // The vectors compare element by element, so the TLVs must come back in the order they had on
  // the wire.
  EXPECT_EQ(unixHeader.header.tlvs,
            (std::vector<ProxyTlv>{{tlv::kAlpn, "h2"}, {tlv::kAuthority, "example.test"}}));
}

// Guards against both wrong answers for a header that arrives in pieces: refusing a good one too
// early and finishing before its last byte.
TEST(ProxyHeader, EveryPrefixOfAHeaderAsksForMore) {
  ProxyHeader tcp6;
  tcp6.family = ProxyFamily::Inet6;
  tcp6.source = endpoint("2001:db8::1", 40000);
  tcp6.destination = endpoint("2001:db8::2", 443);
  tcp6.tlvs = {{tlv::kUniqueId, "conn-17"}};
  const std::string headers[] = {
      "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n",
      "PROXY UNKNOWN\r\n",
      v2(0x21, 0x11, kInet4Block),
      writeProxyV2(tcp6),
  };
  for (const std::string& header : headers) {
    // Starts at 0, so empty input also has to ask for more, and stops one byte short of the whole
    // header. For the text lines, that last prefix ends in a lone CR.
    for (std::size_t size = 0; size < header.size(); ++size) {
      const ProxyParseResult got = parse(header.substr(0, size));
      EXPECT_EQ(got.state, ProxyParse::NeedMore) << size << " of " << header.size();
    }
    EXPECT_EQ(parse(header).state, ProxyParse::Done);
  }
}

TEST(ProxyHeader, RefusedAsSoonAsItCannotBeAHeader) {
  const std::string ffff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // A checksum TLV of the right size with a zero value. Its shape is valid, so it can be refused
  // only by computing the CRC and comparing.
  std::string badCrc = kInet4Block + tlvBytes(tlv::kCrc32c, std::string(4, '\0'));
  // Most entries differ from a good header in one point, such as a port of 65536, a port with a
  // leading zero, a doubled space or a bare LF, so that each rule is tested by itself.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS ClientHello
      "PROXY",                                                          // fine so far, but:
      "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n",
      "PROXY TCP4 1.2.3.256 5.6.7.8 80 443\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 65536 443\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 080 443\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 -1 443\r\n",
      "PROXY TCP4 ::1 ::2 80 443\r\n",
      "PROXY TCP6 1.2.3.4 5.6.7.8 80 443\r\n",
      "PROXY TCP4  1.2.3.4 5.6.7.8 80 443\r\n",
      "PROXY TCP5 1.2.3.4 5.6.7.8 80 443\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 80 443\n",
      "PROXY TCP4 1.2.3.4\r5.6.7.8 80 443\r\n",
      "PROXY UNKNOWN 2 \r\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 80 443\x01\r\n",
      "PROXY UNKNOWN " + ffff6 + " " + ffff6 + " 65535 655355\r\n",  // 108 bytes
      std::string("\r\n\r\n\0\r\nQUIX\n", 12),
      v2(0x11, 0x11, kInet4Block),                     // version 1 in a v2 header
      v2(0x22, 0x11, kInet4Block),                     // unknown command
      v2(0x21, 0x41, kInet4Block),                     // unknown family
      v2(0x21, 0x12, kInet4Block),                     // datagrams
      v2(0x21, 0x10, kInet4Block),                     // INET without a transport
      v2(0x21, 0x11, kInet4Block.substr(0, 8)),        // short address
      v2(0x21, 0x21, kInet4Block),                     // IPv6 needs 36 bytes
      v2(0x21, 0x11, kInet4Block + "\x01\x00"),        // a TLV cut in its header
      v2(0x21, 0x11, kInet4Block + "\x01\x00\x05h2"),  // a TLV longer than what is left
      v2(0x21, 0x11, kInet4Block + tlvBytes(tlv::kSsl, "\x01\x00\x00")),     // SSL too short
      v2(0x21, 0x11, kInet4Block + tlvBytes(tlv::kCrc32c, "\x01\x02\x03")),  // CRC of 3 bytes
      v2(0x21, 0x11, badCrc),
  };
  for (const std::string& text : cases) {
    // The one entry that is not refused: five bytes that still match the start of a version 1
    // line, so the parser has to wait.
    if (text == "PROXY") {
      EXPECT_EQ(parse(text).state, ProxyParse::NeedMore);
      continue;
    }
    const ProxyParseResult got = parse(text);
    EXPECT_EQ(got.state, ProxyParse::Invalid) << text;
    EXPECT_FALSE(got.reason.empty());
  }
  // No line end within 107 bytes, and a v2 length over the bound: refused
  // before the rest arrives.
  EXPECT_EQ(parse("PROXY UNKNOWN " + std::string(93, 'x')).state, ProxyParse::Invalid);
  // The length field holds 0x1001, or 4097, and no block follows. The answer must come from these
  // 16 bytes alone, before anyone buffers the block.
  std::string huge = kSignature + std::string("\x21\x11\x10\x01", 4);
  EXPECT_EQ(parse(huge).state, ProxyParse::Invalid);
  EXPECT_EQ(parse(huge).reason, "PROXY v2 header over the size allowed");
}

TEST(ProxyHeader, ChecksumAndSslFields) {
  // The CRC-32C check value of the standard test input.
  EXPECT_EQ(crc32c(bytesOf("123456789")), 0xE3069283u);

  // A header whose checksum TLV holds the CRC of the header with that
  // field zeroed is accepted.
  std::string header = v2(0x21, 0x11, kInet4Block + tlvBytes(tlv::kCrc32c, std::string(4, '\0')));
  // The CRC runs over the whole header, signature included, while the four checksum bytes are
  // still zero. It has to be taken before the loop below changes them.
  const std::uint32_t crc = crc32c(bytesOf(header));
  for (int i = 0; i < 4; ++i) {
    // Stores the CRC high byte first in the last four bytes: 0xE3069283 would become E3 06 92 83.
    // Counting back from the end works only because the checksum TLV is the last thing in the
    // header.
    header[header.size() - 4 + static_cast<std::size_t>(i)] =
        static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  }
  EXPECT_EQ(parse(header).state, ProxyParse::Done) << parse(header).reason;

  const ProxySsl ssl{
      kClientSsl | kClientCertConn, 0, {{tlv::kSslVersion, "TLSv1.3"}, {tlv::kSslCn, "client"}}};
  // sslTlvValue and parseSslTlv must undo each other, nested TLVs included.
  EXPECT_EQ(parseSslTlv(sslTlvValue(ssl)), ssl);
  // Four bytes are one short of the fixed part, a byte of client flags and a four-byte verify
  // result.
  EXPECT_FALSE(parseSslTlv(std::string("\x01\x00\x00\x00", 4)));
  // Trailing bytes too few for a TLV's three-byte head make the whole value fail; they are not
  // dropped.
  EXPECT_FALSE(parseSslTlv(sslTlvValue(ssl) + "\x21\x00"));
}

TEST(ProxyHeader, WritersAndTheirRoundTrip) {
  ProxyHeader inet4;
  inet4.family = ProxyFamily::Inet4;
  inet4.source = endpoint("192.168.0.1", 56324);
  inet4.destination = endpoint("192.168.0.11", 443);
  EXPECT_EQ(writeProxyV1(inet4), "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n");
  // The ports are high byte first: dc 04 is 56324 and 01 bb is 443.
  EXPECT_EQ(writeProxyV2(inet4),
            v2(0x21, 0x11, std::string("\xc0\xa8\x00\x01\xc0\xa8\x00\x0b\xdc\x04\x01\xbb", 12)));

  // An IPv4 client seen on a dual-stack socket is written as IPv4.
  ProxyHeader mapped;
  mapped.family = ProxyFamily::Inet6;
  mapped.source = endpoint("::ffff:192.168.0.1", 56324);
  mapped.destination = endpoint("::ffff:192.168.0.11", 443);
  EXPECT_EQ(writeProxyV1(mapped), writeProxyV1(inet4));
  EXPECT_EQ(writeProxyV2(mapped), writeProxyV2(inet4));
  // Only a pair that is mapped on both ends.
  mapped.destination = endpoint("2001:db8::2", 443);
  // One family covers both addresses of a header, so with a real IPv6 destination the mapped
  // source has to stay in its IPv6 form.
  EXPECT_EQ(writeProxyV1(mapped), "PROXY TCP6 ::ffff:192.168.0.1 2001:db8::2 56324 443\r\n");

  ProxyHeader unixHeader;
  unixHeader.family = ProxyFamily::Unix;
  unixHeader.source.path = "/run/client.sock";
  unixHeader.destination.path = "/run/corvex.sock";
  // Version 1 has no form for Unix sockets, so the paths are lost and the line says UNKNOWN.
  EXPECT_EQ(writeProxyV1(unixHeader), "PROXY UNKNOWN\r\n");

  // Copied after mapped got its 2001:db8::2 destination. With both ends mapped the writer would
  // switch to IPv4, and the header read back would not equal the one written.
  ProxyHeader withTlvs = mapped;
  withTlvs.tlvs = {{tlv::kAlpn, "h2"},
                   {tlv::kAuthority, "example.test"},
                   {tlv::kSsl, sslTlvValue({kClientSsl, 0, {{tlv::kSslVersion, "TLSv1.3"}}})},
                   {tlv::kUniqueId, "c-0000001"}};
  for (const ProxyHeader& header : {inet4, withTlvs, unixHeader}) {
    const std::string written = writeProxyV2(header);
    const ProxyParseResult back = parse(written);
    ASSERT_EQ(back.state, ProxyParse::Done) << back.reason;
    EXPECT_EQ(back.length, written.size());
    // Compares the whole header, so family, endpoints or paths and TLVs must all survive writing
    // and parsing.
    EXPECT_EQ(back.header, header);
  }
  const ProxyParseResult v1Back = parse(writeProxyV1(mapped));
  ASSERT_EQ(v1Back.state, ProxyParse::Done);
  EXPECT_EQ(v1Back.header.source, mapped.source);
  EXPECT_EQ(v1Back.header.destination, mapped.destination);
}

}  // namespace
}  // namespace corvex::wire
