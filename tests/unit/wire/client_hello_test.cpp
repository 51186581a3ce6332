// The ClientHello reader: hellos captured from openssl s_client, arriving in
// any number of TCP segments or cut across records, and hellos built here to
// show every order, bound and length that must be refused.
#include "wire/client_hello.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvex::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds byte strings to parseClientHello, which gets the stream from its first byte on each call
// and answers NeedMore, Done or Invalid with a reason. The builders nest from the inside out:
// names and protocols become extensions, then a hello body, a handshake message and at last
// records, with vec writing the length at each level. Wrong input is made by leaving out one of
// these steps or writing its length by hand. expectFoundWhole is the strict check for good hellos,
// since it also tries the prefixes.
const std::string kSeeds = CORVEX_SOURCE_DIR "/tests/fuzz/corpus/client_hello/";

// A file that cannot be opened gives empty Bytes and no error, which is why the test on whole
// captures checks the size first.
Bytes fixture(const std::string& name) {
  std::ifstream in(kSeeds + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `data` behind its length in `width` bytes.
Bytes vec(std::size_t width, const Bytes& data) {
  Bytes out;
  // Writes the highest byte first: 300 bytes of data with width 2 give 300 >> 8 = 1 and then 300 &
  // 0xFF = 0x2C. A length too large for the width loses its upper bits, so 256 in one byte would
  // read as 0.
  for (std::size_t i = width; i-- > 0;) out.push_back((data.size() >> (8 * i)) & 0xFF);
  return out + data;
}

Bytes ext(std::uint16_t type, const Bytes& data) {
  return Bytes{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)} +
         vec(2, data);
}

Bytes nameEntry(const std::string& name, std::uint8_t type = 0) {
  return Bytes{type} + vec(2, bytesOf(name));
}

// Three lengths are nested here. For "a.b" the entry has 6 bytes (type, length 0 3, text), the
// list 8 with its own length, and the extension 12: 0 0 0 8, then the list.
Bytes sni(const std::string& name) { return ext(0x0000, vec(2, nameEntry(name))); }

Bytes alpn(const std::vector<std::string>& protocols) {
  Bytes list;
  for (const std::string& p : protocols) list = list + vec(1, bytesOf(p));
  return ext(0x0010, vec(2, list));
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out = out + part;
  return out;
}

// Version, random, a 32-byte session id, two suites, no compression: what
// precedes the extensions in a TLS 1.3 hello.
Bytes preamble() {
  // Comes to 75 bytes: 2 + 32 + 33 + 6 + 2. The bounds below are worked out from this size.
  return Bytes{3, 3} + Bytes(32, 0xAB) + vec(1, Bytes(32, 0xCD)) +
         vec(2, {0x13, 0x01, 0x13, 0x02}) + vec(1, {0});
}

// Without extensions this still writes a block length of 0 0. A body with no block at all is
// preamble() alone.
Bytes helloBody(const std::vector<Bytes>& extensions) {
  return preamble() + vec(2, concat(extensions));
}

Bytes message(const Bytes& body, std::uint8_t type = 1) { return Bytes{type} + vec(3, body); }

Bytes record(const Bytes& payload, std::uint8_t type = 22) {
  return Bytes{type, 3, 1} + vec(2, payload);
}

// `msg` in records of at most `size` bytes.
Bytes inRecords(const Bytes& msg, std::size_t size) {
  Bytes out;
  // The last piece may be shorter: 10 bytes at size 4 become records of 4, 4 and 2, or 25 bytes
  // with their 5-byte headers. A size of 0 would loop without end.
  for (std::size_t at = 0; at < msg.size(); at += size) {
    const Bytes piece =
        record(Bytes(msg.begin() + at, msg.begin() + std::min(msg.size(), at + size)));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

Bytes stream(const std::vector<Bytes>& extensions) {
  return record(message(helloBody(extensions)));
}

HelloResult parse(const Bytes& bytes) { return parseClientHello(bytes); }

// The handshake message inside a single-record capture.
Bytes messageOf(const Bytes& captured) {
  // Skips the 5-byte record header and takes as many bytes as its last two announce: 2 and 0 mean
  // 2 * 256 = 512.
  return Bytes(captured.begin() + 5, captured.begin() + 5 + (captured[3] << 8 | captured[4]));
}

// Every shorter prefix asks for more, the whole is found, and what comes
// after it changes nothing.
void expectFoundWhole(const Bytes& bytes, const HelloResult& expected) {
  // bytes must end with the last byte of the hello; anything after it would make a shorter prefix
  // Done and fail the check. The prefixes also show that a good hello is not refused early.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const HelloResult prefix = parseClientHello(std::span(bytes).first(size));
    ASSERT_EQ(prefix.state, HelloParse::NeedMore) << size << " bytes: " << prefix.reason;
  }
  for (const Bytes& tail : {Bytes{}, Bytes{0x17, 3, 3, 0, 1, 0}, bytesOf("junk")}) {
    const HelloResult found = parse(bytes + tail);
    ASSERT_EQ(found.state, HelloParse::Done) << found.reason;
    EXPECT_EQ(found.serverName, expected.serverName);
    EXPECT_EQ(found.alpn, expected.alpn);
  }
}

HelloResult done(std::string name, std::vector<std::string> alpn = {}) {
  return HelloResult{HelloParse::Done, std::move(name), std::move(alpn), {}};
}

TEST(ClientHello, OpenSslHellosAtEverySplitPoint) {
  struct Case {
    std::string file;
    HelloResult expected;
  };
  const Case cases[] = {
      {"openssl-sni-alpn", done("example.org", {"h2", "http/1.1"})},
      {"openssl-tls12-no-sni", done("")},
      {"openssl-tls13-only", done("a.b")},
      {"openssl-in-three-records", done("example.org", {"h2", "http/1.1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes captured = fixture(c.file);
    ASSERT_GT(captured.size(), 100u);
    expectFoundWhole(captured, c.expected);
  }
}

TEST(ClientHello, MessageCutAcrossRecords) {
  const Bytes msg = messageOf(fixture("openssl-sni-alpn"));
  const HelloResult expected = done("example.org", {"h2", "http/1.1"});
  // Cuts inside the handshake header, the session id and an extension; one
  // byte per record is the thinnest cut, still within the stream bound.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{3}, std::size_t{40}, msg.size() / 2 + 1, msg.size() - 1}) {
    // The handshake header takes 4 bytes, the version 2 and the random 32, so a cut at 40 falls
    // one byte into the session id.
    SCOPED_TRACE(size);
    expectFoundWhole(inRecords(msg, size), expected);
  }
  const Bytes uneven = record(Bytes(msg.begin(), msg.begin() + 2)) +
                       record(Bytes(msg.begin() + 2, msg.begin() + 200)) +
                       record(Bytes(msg.begin() + 200, msg.end()));
  expectFoundWhole(uneven, expected);
}

TEST(ClientHello, ExtensionsInAnyOrderWithGrease) {
  // Types such as 0x0A0A are reserved as GREASE, which clients send so that servers keep skipping
  // what they do not know.
  const Bytes grease = ext(0x0A0A, {});
  const Bytes versions = ext(0x002B, {2, 3, 4});
  const Bytes name = sni("WWW.Example.COM");
  const Bytes protocols = alpn({"h2", "http/1.1"});
  const HelloResult both = done("www.example.com", {"h2", "http/1.1"});
  // The name comes back in lower case. A name entry of type 7 is passed over for the host name
  // behind it, and 255 bytes is the longest name taken; 256 is refused further down.
  const std::vector<std::pair<std::vector<Bytes>, HelloResult>> cases = {
      {{name, protocols}, both},
      {{protocols, versions, name}, both},
      {{grease, name, ext(0xFAFA, {0}), protocols, ext(0x1A1A, {})}, both},
      {{grease, versions}, done("")},
      {{ext(0x0000, vec(2, nameEntry("ignored", 7) + nameEntry("a.example"))), grease},
       done("a.example")},
      {{}, done("")},
      {{sni(std::string(255, 'x'))}, done(std::string(255, 'x'))},
  };
  for (const auto& [extensions, expected] : cases) {
    const HelloResult found = parse(stream(extensions));
    ASSERT_EQ(found.state, HelloParse::Done) << found.reason;
    EXPECT_EQ(found.serverName, expected.serverName);
    EXPECT_EQ(found.alpn, expected.alpn);
  }
  // Hellos from before TLS 1.2 may have no extensions block at all.
  EXPECT_EQ(parse(record(message(preamble()))).state, HelloParse::Done);
}

TEST(ClientHello, DoneOnceTheMessageIsWhole) {
  // The record announces more than the hello: the bytes past it may never
  // come before the server answers, so they are not waited for.
  const Bytes msg = message(helloBody({sni("a.example")}));
  Bytes bytes = Bytes{22, 3, 1} + vec(2, msg + Bytes(100, 0));
  // Cuts the 100 extra bytes off again while the record header still promises them.
  bytes.resize(5 + msg.size());
  expectFoundWhole(bytes, done("a.example"));
}

TEST(ClientHello, Bounds) {
  // Fills the body to 75 + 2 + 4 + 16303 = 16384 bytes, and the message header makes 16388. In
  // records of at most 16384 bytes this takes two, the second with 4 bytes.
  const Bytes padding = ext(0x0015, Bytes(16384 - preamble().size() - 2 - 4, 0));
  const Bytes largest = message(helloBody({padding}));
  ASSERT_EQ(largest.size(), kMaxClientHelloBytes);
  EXPECT_EQ(parse(inRecords(largest, 16384)).state, HelloParse::Done);
  EXPECT_EQ(parse(inRecords(largest, 8)).state, HelloParse::Done);

  // Refused from the handshake header alone, before the body is buffered.
  const Bytes tooLarge = message(helloBody({padding, ext(0x0015, {})}));
  const HelloResult large = parse(record(Bytes(tooLarge.begin(), tooLarge.begin() + 4)));
  EXPECT_EQ(large.state, HelloParse::Invalid);
  // Records so thin that their headers outweigh the hello.
  const HelloResult thin = parse(inRecords(largest, 1));
  EXPECT_EQ(thin.state, HelloParse::Invalid);
  EXPECT_NE(thin.reason.find("too many records"), std::string::npos);
  // Records that end right at the stream bound with the hello unfinished:
  // waiting would need more than a caller's buffer holds.
  const std::size_t ones = kMaxClientHelloStreamBytes / 6 - 1;
  // What is left after the one-byte records, less the header of the last. With a bound of 100,
  // ones would be 15, taking 90 bytes, and last 5, so 90 + 5 + 5 meets the bound exactly. The
  // result lies between 1 and 6, so the last record is not empty.
  const std::size_t last = kMaxClientHelloStreamBytes - 6 * ones - 5;
  const Bytes atBound = inRecords(Bytes(largest.begin(), largest.begin() + ones), 1) +
                        record(Bytes(largest.begin() + ones, largest.begin() + ones + last));
  ASSERT_EQ(atBound.size(), kMaxClientHelloStreamBytes);
  EXPECT_EQ(parse(atBound).state, HelloParse::Invalid);
}

TEST(ClientHello, RefusedStreams) {
  const Bytes msg = message(helloBody({sni("a.example")}));
  const Bytes half(msg.begin(), msg.begin() + 20);
  const Bytes rest(msg.begin() + 20, msg.end());
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Several of these stop early, as the version 2.1 header does before its length, and must be
  // refused at once instead of waiting for more. 0x4001 is 16385, one over the limit for a record
  // and for a hello body alike.
  const Case cases[] = {
      {"plain HTTP", bytesOf("GET / HTTP/1.1\r\n")},
      {"a PROXY header", bytesOf("PROXY TCP4 ")},
      {"an SSLv2 hello", {0x80, 0x2E, 0x01, 0x00, 0x02}},
      {"record version SSL 3.0", Bytes{22, 3, 0} + vec(2, msg)},
      {"record version 0x0304", Bytes{22, 3, 4} + vec(2, msg)},
      {"record version 2.1", Bytes{22, 2, 1}},
      {"empty record", Bytes{22, 3, 1, 0, 0}},
      {"record over 16384 bytes", Bytes{22, 3, 1, 0x40, 0x01}},
      {"alert between fragments", record(half) + record({2, 40}, 21) + record(rest)},
      {"application data between fragments", record(half) + record(rest, 23)},
      {"ServerHello", record(message(helloBody({}), 2))},
      {"Certificate, header only", record({11, 0, 0, 5})},
      {"handshake length over the bound", record({1, 0, 0x40, 0x01})},
  };
  for (const Case& c : cases) {
    const HelloResult found = parse(c.bytes);
    EXPECT_EQ(found.state, HelloParse::Invalid) << c.what;
    EXPECT_FALSE(found.reason.empty()) << c.what;
  }
}

TEST(ClientHello, RefusedLengthsAndNames) {
  const Bytes random = Bytes{3, 3} + Bytes(32, 0);
  const Bytes suites = vec(2, {0x13, 0x01});
  const Bytes compression = vec(1, {0});
  const Bytes good = sni("a.example");
  struct Case {
    const char* what;
    Bytes body;
  };
  // Each body breaks one rule, mostly a length that disagrees with what follows: 32 announces a
  // session id of which one byte is there. The name with a NUL gives its length of 11, as the
  // string would otherwise end after "a". A second server_name is refused even when the first held
  // no host name, so the extension is counted and not the name.
  const Case cases[] = {
      {"short random", Bytes{3, 3} + Bytes(20, 0)},
      {"session id over 32", random + vec(1, Bytes(33, 0)) + suites + compression},
      {"session id past the end", random + Bytes{32, 0}},
      {"odd cipher suites", random + vec(1, {}) + vec(2, {0x13}) + compression},
      {"no cipher suites", random + vec(1, {}) + vec(2, {}) + compression},
      {"suites past the end", random + vec(1, {}) + Bytes{0, 8, 0x13, 0x01}},
      {"no compression methods", random + vec(1, {}) + suites + vec(1, {})},
      {"extensions block short", preamble() + vec(2, good) + Bytes{0}},
      {"extensions block long", preamble() + Bytes{0, 99} + good},
      {"one byte of extensions length", preamble() + Bytes{0}},
      {"extension past the block", preamble() + vec(2, Bytes{0, 0x15, 0, 9, 0})},
      {"extension header cut", preamble() + vec(2, good + Bytes{0, 0x15, 0})},
      {"server name list short", helloBody({ext(0, vec(2, nameEntry("a")) + Bytes{0})})},
      {"server name list long", helloBody({ext(0, Bytes{0, 9} + nameEntry("a"))})},
      {"empty server name list", helloBody({ext(0, vec(2, {}))})},
      {"empty server_name extension", helloBody({ext(0, {})})},
      {"name entry past the list", helloBody({ext(0, vec(2, Bytes{0, 0, 9, 'a'}))})},
      {"name entry header cut", helloBody({ext(0, vec(2, nameEntry("a") + Bytes{0, 0}))})},
      {"empty name", helloBody({sni("")})},
      {"NUL in the name", helloBody({sni(std::string("a\0b.example", 11))})},
      {"space in the name", helloBody({sni("a b.example")})},
      {"name of 256 bytes", helloBody({sni(std::string(256, 'x'))})},
      {"server_name twice", helloBody({good, alpn({"h2"}), good})},
      {"server_name twice, the first without a host name",
       helloBody({ext(0, vec(2, nameEntry("x", 7))), good})},
      {"two host names", helloBody({ext(0, vec(2, nameEntry("a.x") + nameEntry("b.x")))})},
      {"ALPN twice", helloBody({alpn({"h2"}), alpn({"h2"})})},
      {"empty ALPN protocol", helloBody({alpn({"h2", ""})})},
      {"ALPN protocol past the list", helloBody({ext(0x10, vec(2, {5, 'h', '2'}))})},
      {"empty ALPN list", helloBody({ext(0x10, vec(2, {}))})},
  };
  for (const Case& c : cases) {
    // message and record write lengths that fit the broken body, so the stream is complete and
    // NeedMore would be wrong: more bytes could not mend it.
    const HelloResult found = parse(record(message(c.body)));
    EXPECT_EQ(found.state, HelloParse::Invalid) << c.what;
    EXPECT_FALSE(found.reason.empty()) << c.what;
  }
}

}  // namespace
}  // namespace corvex::wire
