// PROXY headers through the binary: read from clients and balancers, sent to
// backends, and spoken with HAProxy on either side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/log_file.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/proxy_reader.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_peer.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
// The length is given because the fifth byte is zero: built from the bare literal, the string
// would end after "\r\n\r\n". The twelve bytes are 4 before the zero, the zero itself, 2 for
// "\r\n", 4 for "QUIT" and the final line break.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string u16(int value) {
  // The high byte goes first, as the header wants it: 443 is 0x01BB and becomes the bytes 01 BB.
  // Only the low 16 bits are used.
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

std::string packed(int family, const char* address) {
  unsigned char bytes[16] = {};
  inet_pton(family, address, bytes);
  // The buffer has room for the larger family, and the length is passed explicitly because
  // addresses contain zero bytes: 2001:db8::7 has eleven of them.
  return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

// A v2 PROXY command over TCP/IPv6 with `tlvs` after the addresses.
std::string v2Inet6(const char* source, const char* destination, int sourcePort,
                    int destinationPort, const std::string& tlvs = "") {
  // Two addresses of 16 bytes and two ports of 2 bytes make 36 bytes, in the fixed order source,
  // destination, source port, destination port.
  const std::string addresses = packed(AF_INET6, source) + packed(AF_INET6, destination) +
                                u16(sourcePort) + u16(destinationPort);
  // The length field counts what follows it, not the 16 bytes up to and including it. Without TLVs
  // it says 36 and the whole header has 52 bytes; a TLV of 7 bytes raises the field to 43.
  return kV2Signature + "\x21\x21" + u16(static_cast<int>(addresses.size() + tlvs.size())) +
         addresses + tlvs;
}

// The command is LOCAL and the length is zero, so no addresses follow. The explicit size keeps the
// zero bytes, and the signature is already built because it is defined earlier in the same file.
const std::string kV2Local = kV2Signature + std::string("\x20\x00\x00\x00", 4);

// A connection to 127.0.0.1:port made from `from`; -1 when it fails.
int connectFrom(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `pieces` with a pause between them (a header split over segments),
// then reads the answer to its end.
std::string converse(int fd, const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Without the pause the kernel could join two pieces into one read, and the split would not be
    // tested. The first piece goes out at once.
    if (i > 0) std::this_thread::sleep_for(50ms);
    sendAll(fd, pieces[i]);
  }
  return readAll(fd, 8000);
}

// One request to the tunnel listening on `port`, which the backend answers
// "ok": what the backend received (none if nothing came in 5 s) and the
// client's own port.
struct Delivered {
  std::optional<std::string> received;
  int clientPort = 0;
};
Delivered requestThrough(int port, RecordingServer& backend) {
  const int fd = connectLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  const int clientPort = localPort(fd);
  EXPECT_TRUE(converse(fd, {kRequest}).ends_with("ok"));
  ::close(fd);
  return {backend.next(5s), clientPort};
}

std::string tunnelJson(int listenPort, const std::string& listenExtra, int connectPort,
                       const std::string& connectExtra) {
  // As raw JSON text, the extras have to be empty or begin with a comma; they join the listen and
  // the connect object behind the port.
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) + listenExtra +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) +
         connectExtra + "}}";
}

const rapidjson::Value* lineWith(const std::vector<rapidjson::Document>& docs,
                                 const std::string& event, const std::string& client) {
  for (const auto& doc : docs) {
    // The event is compared first, so the client member is looked up only on lines of the wanted
    // kind. Other lines may lack it, and RapidJSON asserts when a missing member is read from a
    // const document. The result points into `docs`, which must be kept alive.
    if (event == doc["event"].GetString() && client == doc["client"].GetString()) return &doc;
  }
  return nullptr;
}

// One corvex whose first tunnel requires a header from anyone, its second
// only from 127.0.0.2; both send version 1 to a recording backend.
class AcceptProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handshake time of two seconds also bounds the wait for a header, which the silent client
    // in the refusal test depends on.
    const std::string accept = R"(,"accept-proxy":true,"handshake-timeout":2)";
    const std::string send = R"(,"proxy-protocol":"v1")";
    const std::string config =
        R"({"log":"corvex.log","tunnels":[)" + tunnelJson(anyPort, accept, backend.port(), send) +
        "," +
        tunnelJson(listedPort, accept + R"(,"proxy-from":["127.0.0.2/32","::1"])", backend.port(),
                   send) +
        "]}";
    corvex = std::make_unique<Process>(std::vector<std::string>{
        corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
    // A fatal failure in SetUp() makes googletest skip the test body, so the tests can take a
    // running process with both listeners for granted.
    ASSERT_TRUE(corvex->waitForErr("Start successfully.", 10s)) << corvex->err();
    ASSERT_TRUE(waitForListeners({anyPort, listedPort})) << corvex->err();
  }

  TempDir dir;
  RecordingServer backend;
  const int anyPort = freePort();
  const int listedPort = freePort();
  // Members are destroyed in reverse order, so the process, declared last, goes before the backend
  // it talks to and the directory that holds its files.
  std::unique_ptr<Process> corvex;
};

TEST_F(AcceptProxy, TheBackendGetsTheCarriedClientAndEveryByteAfterTheHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string backendHeader;  // empty: the connection's own addresses
    std::string loggedClient;   // empty: the connection's own address
  };
  const std::string v1 = "PROXY TCP4 192.0.2.10 192.0.2.20 40000 443\r\n";
  // This header is 52 bytes long. The cuts below fall after byte 5, inside the signature, and
  // after byte 25, nine bytes into the source address. The last 27 bytes travel together with the
  // request, so both an unfinished header and data behind a finished one are met.
  const std::string v2 = v2Inet6("2001:db8::7", "2001:db8::8", 5555, 443);
  // The tunnel sends version 1 whatever it received, so the version 2 addresses come out as a TCP6
  // text line. LOCAL and UNKNOWN carry no client, which the empty strings express: the backend and
  // the log then get the connection's own addresses.
  const Case cases[] = {
      {"v1 and request in one write", {v1 + kRequest}, v1, "192.0.2.10:40000"},
      {"v2 split over three writes",
       {v2.substr(0, 5), v2.substr(5, 20), v2.substr(25) + kRequest},
       "PROXY TCP6 2001:db8::7 2001:db8::8 5555 443\r\n",
       "[2001:db8::7]:5555"},
      {"v2 LOCAL (a health check)", {kV2Local + kRequest}, "", ""},
      {"v1 UNKNOWN", {"PROXY UNKNOWN\r\n", kRequest}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectLoopback(anyPort);
    ASSERT_GE(fd, 0);
    // The port is read while the socket is open; after close() the descriptor no longer has one.
    const std::string own = "127.0.0.1:" + std::to_string(localPort(fd));
    EXPECT_TRUE(converse(fd, c.pieces).ends_with("\r\n\r\nok"));
    // For a header without a client, the destination is the port the client connected to,
    // `anyPort`, and not the backend's.
    const std::string expectedHeader = c.backendHeader.empty()
                                           ? "PROXY TCP4 127.0.0.1 127.0.0.1 " +
                                                 std::to_string(localPort(fd)) + " " +
                                                 std::to_string(anyPort) + "\r\n"
                                           : c.backendHeader;
    ::close(fd);
    const auto received = backend.next(5s);
    ASSERT_TRUE(received);
    // Equality over the whole recording shows that the incoming header was replaced, not passed
    // on, and that no request byte was lost or doubled at the seam.
    EXPECT_EQ(*received, expectedHeader + kRequest);
    const std::string client = c.loggedClient.empty() ? own : c.loggedClient;
    EXPECT_TRUE(waitForLine(dir.file("corvex.log"), "\"client\":\"" + client + "\""))
        << readFile(dir.file("corvex.log"));
  }
}

TEST_F(AcceptProxy, WhatIsNoHeaderOrComesFromElsewhereIsRefusedWithoutADial) {
  struct Case {
    const char* name;
    const char* from;
    int port;
    std::string bytes;  // empty: nothing is sent
    const char* reason;
  };
  // The extra TLV has 7 bytes: one for the type, two for the length of 4, and a checksum of zeros
  // that does not fit this header. Its addresses are valid, so the checksum alone is the reason to
  // refuse it.
  const std::string badCrc =
      v2Inet6("2001:db8::7", "2001:db8::8", 1, 2, std::string("\x03\x00\x04\x00\x00\x00\x00", 7));
  // An empty reason asks only for some error text, and a filled one for exactly that text. The
  // over-long line has 11 + 120 = 131 bytes and no line end, more than the 107 bytes version 1
  // permits. The last case sends a valid header, so only its source can be the reason.
  const Case cases[] = {
      {"an HTTP request", "127.0.0.1", anyPort, kRequest, ""},
      {"a TLS ClientHello", "127.0.0.1", anyPort, std::string("\x16\x03\x01\x02\x00\x01", 6), ""},
      {"an over-long v1 line", "127.0.0.1", anyPort, "PROXY TCP4 " + std::string(120, '1'), ""},
      {"a wrong CRC32c", "127.0.0.1", anyPort, badCrc + kRequest, ""},
      {"nothing in time", "127.0.0.1", anyPort, "", "no PROXY header in time"},
      {"a source not listed", "127.0.0.1", listedPort, "PROXY UNKNOWN\r\n" + kRequest,
       "source not allowed to send a PROXY header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectFrom(c.from, c.port);
    ASSERT_GE(fd, 0);
    const std::string client = std::string(c.from) + ":" + std::to_string(localPort(fd));
    // The silent case sends nothing and waits for the two-second limit to close the connection,
    // well inside the eight seconds allowed for reading.
    if (!c.bytes.empty()) sendAll(fd, c.bytes);
    EXPECT_EQ(readAll(fd, 8000), "");  // closed, whatever was sent
    ::close(fd);
    ASSERT_TRUE(waitForLine(dir.file("corvex.log"), "\"client\":\"" + client + "\""));
    const auto docs = logLines(dir.file("corvex.log"));
    // The client port is part of the search, so each case finds its own line although all of them
    // write to one log.
    const rapidjson::Value* refused = lineWith(docs, "refused", client);
    ASSERT_NE(refused, nullptr) << readFile(dir.file("corvex.log"));
    const std::string error = (*refused)["error"].GetString();
    EXPECT_FALSE(error.empty());
    if (*c.reason != '\0') {
      EXPECT_EQ(error, c.reason);
    }
  }
  // A listed source is served.
  const int fd = connectFrom("127.0.0.2", listedPort);
  // The address differs from the unlisted case while the port is the same, so the list is what
  // decides between the two.
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(converse(fd, {"PROXY TCP4 198.51.100.1 198.51.100.2 1000 80\r\n" + kRequest})
                  .ends_with("ok"));
  ::close(fd);
  const auto received = backend.next(5s);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->starts_with("PROXY TCP4 198.51.100.1 198.51.100.2 1000 80\r\n"));
  // The count covers the whole test, because the fixture's backend is new for it. One connection,
  // from the listed source, means that none of the refused clients caused a dial.
  EXPECT_EQ(backend.accepted(), 1);
}

// A client of a socket file has no address: the backend hears that the
// sender knows none.
TEST(ProxyFromSocketFiles, TheHeaderSaysTheAddressIsUnknown) {
  TempDir dir;
  RecordingServer backend;
  const std::string path = dir.file("in.sock");
  const std::string config = R"({"tunnels":[{"listen":{"unix":")" + path +
                             R"("},"connect":{"address":"127.0.0.1","port":)" +
                             std::to_string(backend.port()) + R"(,"proxy-protocol":"v1"}}]})";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  ASSERT_TRUE(corvex.waitForErr("Start successfully.", 10s)) << corvex.err();
  int fd = -1;
  // The start message may come before the socket file can be connected to, so the attempt is
  // repeated for up to 100 times 50 ms, five seconds.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = connectUnix(path);
    if (fd < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(fd, 0) << corvex.err();
  EXPECT_TRUE(converse(fd, {kRequest}).ends_with("ok"));
  ::close(fd);
  const auto received = backend.next(5s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "PROXY UNKNOWN\r\n" + kRequest);
}

// Without a log the id is still made for the header, and each connection
// gets its own.
TEST(ProxyV2WithoutALog, EachConnectionsHeaderCarriesItsOwnUniqueId) {
  TempDir dir;
  RecordingServer backend;
  const int port = freePort();
  const std::string config =
      R"({"tunnels":[)" + tunnelJson(port, "", backend.port(), R"(,"proxy-protocol":"v2")") + "]}";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  ASSERT_TRUE(corvex.waitForErr("Start successfully.", 10s)) << corvex.err();
  ASSERT_TRUE(waitForListeners({port})) << corvex.err();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Delivered delivered = requestThrough(port, backend);
    ASSERT_TRUE(delivered.received);
    const auto header = readSeenHeader(*delivered.received);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->tlvs.count(0x05), 1U);
    EXPECT_EQ(header->tlvs.at(0x05).size(), 16U);
    ids.push_back(header->tlvs.at(0x05));
  }
  EXPECT_NE(ids[0], ids[1]);
}

// HAProxy on both sides of corvex: in front with send-proxy and
// send-proxy-v2 (plain and TLS clients), and behind it reading the headers
// corvex sends.
class WithHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    const CertFiles ca = certs.makeCa("ca");
    const CertFiles server = certs.makeSigned(ca, "server", "localhost", {"DNS:localhost"});
    client = certs.makeSigned(ca, "client", "client one", {});
    caPath = ca.certPath;
    const std::string accept = R"(,"accept-proxy":true)";
    const std::string tlsAccept = accept + R"(,"certs":[{"cert":")" + server.certPath +
                                  R"(","key":")" + server.keyPath +
                                  R"("}],"client-auth":"required","ca":[")" + ca.certPath +
                                  R"("],"custom":"NextProtos: http/1.1")";
    // A TLS backend that reads the header before its handshake.
    const std::string toTls =
        R"(,"tls":true,"server-name":"localhost","ca":[")" + ca.certPath + R"("])";
    const std::string serverPem =
        dir.write("server.pem", readFile(server.certPath) + readFile(server.keyPath));
    const std::string config =
        R"({"log":"corvex.log","tunnels":[)" +
        tunnelJson(plainIn, accept, backend.port(), R"(,"proxy-protocol":"v2")") + "," +
        tunnelJson(tlsIn, tlsAccept, backend.port(), R"(,"proxy-protocol":"v2")") + "," +
        tunnelJson(toHaproxyV1, "", haproxyReader, R"(,"proxy-protocol":"v1")") + "," +
        tunnelJson(toHaproxyV2, "", haproxyReader, R"(,"proxy-protocol":"v2")") + "," +
        tunnelJson(toHaproxyTlsV1, "", haproxyTlsReader, toTls + R"(,"proxy-protocol":"v1")") +
        "," +
        tunnelJson(toHaproxyTlsV2, "", haproxyTlsReader, toTls + R"(,"proxy-protocol":"v2")") +
        "]}";
    corvex = std::make_unique<Process>(std::vector<std::string>{
        corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
    ASSERT_TRUE(corvex->waitForErr("Start successfully.", 10s)) << corvex->err();
    ASSERT_TRUE(waitForListeners(
        {plainIn, tlsIn, toHaproxyV1, toHaproxyV2, toHaproxyTlsV1, toHaproxyTlsV2}))
        << corvex->err();

    const auto port = [](int number) { return "127.0.0.1:" + std::to_string(number); };
    const std::string haproxyConfig =
        "global\n  log stderr format raw local0 notice\n"
        "defaults\n  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
        "frontend send_v1\n  mode tcp\n  bind " +
        port(sendV1) +
        "\n  default_backend corvex_v1\n"
        "backend corvex_v1\n  mode tcp\n  server c " +
        port(plainIn) +
        " send-proxy\n"
        "frontend send_v2\n  mode tcp\n  bind " +
        port(sendV2) +
        "\n  default_backend corvex_v2\n"
        "backend corvex_v2\n  mode tcp\n  server c " +
        port(plainIn) +
        " send-proxy-v2\n"
        "frontend send_tls\n  mode tcp\n  bind " +
        port(sendTls) +
        "\n  default_backend corvex_tls\n"
        "backend corvex_tls\n  mode tcp\n  server c " +
        port(tlsIn) +
        " send-proxy-v2\n"
        "frontend reader\n  mode http\n  bind " +
        port(haproxyReader) +
        " accept-proxy\n"
        "  bind " +
        port(haproxyTlsReader) + " accept-proxy ssl crt " + serverPem +
        "\n"
        "  http-request return status 200 content-type text/plain lf-string "
        "\"src=%[src]:%[src_port] dst_port=%[dst_port] id=%[fc_pp_unique_id]\"\n";
    haproxy = std::make_unique<Process>(
        std::vector<std::string>{"haproxy", "-db", "-f", dir.write("haproxy.cfg", haproxyConfig)});
    // HAProxy binds every frontend before it serves any; a probe of the
    // others would reach the backend as a connection of its own.
    const int fd = connectLoopback(haproxyReader, 10000);
    ASSERT_GE(fd, 0) << haproxy->err();
    ::close(fd);
  }

  // The id in the closed line of the connection from `clientText`; "" when
  // there is none.
  std::string closedId(const std::string& clientText) {
    const std::string log = dir.file("corvex.log");
    // The line is written when the connection ends, so it may come a little after the client has
    // read its answer. A failure is only recorded here, because the function has to return a
    // string.
    EXPECT_TRUE(waitForLine(log, "\"client\":\"" + clientText + "\"")) << readFile(log);
    const auto docs = logLines(log);
    const rapidjson::Value* closed = lineWith(docs, "closed", clientText);
    return closed != nullptr && closed->HasMember("id") ? (*closed)["id"].GetString() : "";
  }

  TempDir dir;
  CertFactory certs;
  CertFiles client;
  std::string caPath;
  RecordingServer backend;
  const int plainIn = freePort();
  const int tlsIn = freePort();
  const int toHaproxyV1 = freePort();
  const int toHaproxyV2 = freePort();
  const int sendV1 = freePort();
  const int sendV2 = freePort();
  const int sendTls = freePort();
  const int haproxyReader = freePort();
  const int toHaproxyTlsV1 = freePort();
  const int toHaproxyTlsV2 = freePort();
  const int haproxyTlsReader = freePort();
  std::unique_ptr<Process> corvex;
  std::unique_ptr<Process> haproxy;
};

TEST_F(WithHaproxy, ItsHeadersNameTheClientToTheBackendAndTheLog) {
  for (const int front : {sendV1, sendV2}) {
    SCOPED_TRACE(front == sendV1 ? "send-proxy" : "send-proxy-v2");
    const Delivered delivered = requestThrough(front, backend);
    ASSERT_TRUE(delivered.received);
    const std::string& received = *delivered.received;
    const int clientPort = delivered.clientPort;
    const auto header = readSeenHeader(received);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 2);
    EXPECT_EQ(header->family, "INET");
    EXPECT_EQ(header->source, "127.0.0.1");
    EXPECT_EQ(header->sourcePort, clientPort);
    EXPECT_EQ(header->destinationPort, front);
    EXPECT_EQ(header->sslClient, -1);  // a plain client
    EXPECT_EQ(received.substr(header->length), kRequest);
    // The unique id joins the backend's view to corvex's log line.
    ASSERT_EQ(header->tlvs.count(0x05), 1U);
    EXPECT_EQ(header->tlvs.at(0x05).size(), 16U);
    EXPECT_EQ(header->tlvs.at(0x05), closedId("127.0.0.1:" + std::to_string(clientPort)));
  }
}

TEST_F(WithHaproxy, ATlsClientsSessionReachesTheBackendInTheHeader) {
  const RunResult curl = run({"curl", "-sS", "--max-time", "10", "--http1.1", "--cacert", caPath,
                              "--cert", client.certPath, "--key", client.keyPath, "--resolve",
                              "localhost:" + std::to_string(sendTls) + ":127.0.0.1",
                              "https://localhost:" + std::to_string(sendTls) + "/tls"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "ok");
  const auto received = backend.next(5s);
  ASSERT_TRUE(received);
  // The header is not const because operator[] is used on its maps. A missing entry reads as an
  // empty string and fails its comparison.
  auto header = readSeenHeader(*received);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->source, "127.0.0.1");
  EXPECT_EQ(header->destinationPort, sendTls);
  EXPECT_EQ(header->tlvs[0x01], "http/1.1");   // ALPN
  EXPECT_EQ(header->tlvs[0x02], "localhost");  // the server name asked for
  EXPECT_EQ(header->sslClient, 0x07);          // TLS, a certificate on the connection and session
  // Zero is the value for a client certificate that was verified successfully, so it has to be
  // read together with the flags above.
  EXPECT_EQ(header->sslVerify, 0U);
  EXPECT_EQ(header->sslSubs[0x21], "TLSv1.3");
  // This is the common name the client certificate was made with in SetUp().
  EXPECT_EQ(header->sslSubs[0x22], "client one");
  // The request arrives in clear text because corvex ended the TLS session. Only its first line is
  // compared, since curl adds headers of its own.
  EXPECT_TRUE(received->substr(header->length).starts_with("GET /tls HTTP/1.1\r\n"));
}

// Towards a TLS backend the header comes before the handshake.
TEST_F(WithHaproxy, ItReadsTheClientFromTheHeadersCorvexSends) {
  for (const int tunnel : {toHaproxyV1, toHaproxyV2, toHaproxyTlsV1, toHaproxyTlsV2}) {
    const bool v2 = tunnel == toHaproxyV2 || tunnel == toHaproxyTlsV2;
    SCOPED_TRACE(std::string(v2 ? "v2" : "v1") +
                 (tunnel == toHaproxyTlsV1 || tunnel == toHaproxyTlsV2 ? " over TLS" : ""));
    const int fd = connectLoopback(tunnel);
    ASSERT_GE(fd, 0);
    const int clientPort = localPort(fd);
    const std::string answer =
        converse(fd, {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    ::close(fd);
    const std::string expected =
        "src=127.0.0.1:" + std::to_string(clientPort) + " dst_port=" + std::to_string(tunnel);
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
    if (v2) {
      const std::string id = closedId("127.0.0.1:" + std::to_string(clientPort));
      ASSERT_EQ(id.size(), 16U);
      EXPECT_NE(answer.find("id=" + id), std::string::npos) << answer;
    }
  }
}

// A TLS client whose first flight follows `pieces` sent before it (a
// balancer's header), each after a pause: with `joined` the ClientHello
// leaves in the same write as the last piece. It then sends `payload`, ends
// its side and reads the answer to its end; "<no handshake>" when the
// handshake fails. Reads and writes give up after 5 s.
std::string tlsAfterPieces(int fd, const std::vector<std::string>& pieces, bool joined,
                           const std::string& payload) {
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // The hello is made into memory first, so that it can share a write.
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* made = nullptr;
  const long madeSize = BIO_get_mem_data(SSL_get_wbio(ssl), &made);
  const std::string hello(made, static_cast<std::size_t>(madeSize));
  std::vector<std::string> writes = pieces;
  if (joined) {
    writes.back() += hello;
  } else {
    writes.push_back(hello);
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    sendAll(fd, writes[i]);
  }
  // The rest of the handshake, and everything after it, over the socket.
  SSL_set_fd(ssl, fd);
  std::string answer = "<no handshake>";
  if (SSL_connect(ssl) == 1) {
    answer.clear();
    bool sent = true;
    for (std::size_t at = 0; sent && at < payload.size();) {
      const int n = SSL_write(ssl, payload.data() + at, static_cast<int>(payload.size() - at));
      sent = n > 0;
      if (sent) at += static_cast<std::size_t>(n);
    }
    (void)SSL_shutdown(ssl);
    char buffer[16384];
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answer;
}

// A header and the client's first bytes, in one segment or in several, on
// a plain listener (where they are read together and go on with the header
// corvex sends), on a TLS listener (where they are the ClientHello, which
// must stay for the TLS session) and on one that passes TLS through (where
// the hello is read to pick a backend): every byte reaches the backend once
// and in order, and counts as relayed.
TEST(HeaderThenClientBytes, EveryByteReachesTheBackendOnceInOrder) {
  TempDir dir;
  CertFactory certs;
  const CertFiles ca = certs.makeCa("ca");
  const CertFiles server = certs.makeSigned(ca, "server", "localhost", {"DNS:localhost"});
  RecordingServer backend;
  TlsEchoServer tlsBackend(server);
  const int plainIn = freePort();
  const int tlsIn = freePort();
  const int passIn = freePort();
  const std::string accept = R"(,"accept-proxy":true,"handshake-timeout":5)";
  const std::string send = R"(,"proxy-protocol":"v1")";
  const std::string tlsListen = accept + R"(,"certs":[{"cert":")" + server.certPath +
                                R"(","key":")" + server.keyPath + R"("}])";
  const std::string config =
      R"({"log":"corvex.log","tunnels":[)" + tunnelJson(plainIn, accept, backend.port(), send) +
      "," + tunnelJson(tlsIn, tlsListen, backend.port(), send) + "," +
      tunnelJson(passIn, accept + R"(,"passthrough":true)", tlsBackend.port(), "") + "]}";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  ASSERT_TRUE(corvex.waitForErr("Start successfully.", 10s)) << corvex.err();
  ASSERT_TRUE(waitForListeners({plainIn, tlsIn, passIn})) << corvex.err();

  // More than one read of the header takes with it, and more than the
  // worker's buffer, so that the bytes go partly with the header and partly
  // through the relay.
  const std::string payload = randomBytes(100 * 1024, 7) + kRequest;
  const std::string echoed = randomBytes(32 * 1024, 8);
  enum class Listener { Plain, Tls, Passthrough };
  struct Case {
    const char* name;
    Listener listener;
    std::vector<std::size_t> cuts;  // where the header is cut into writes
    bool joined;                    // the client's first bytes share the header's last write
  };
  const Case cases[] = {
      {"plain, all in one write", Listener::Plain, {}, true},
      {"plain, header in three writes, then the bytes", Listener::Plain, {6, 20}, false},
      {"plain, header cut, the bytes with its end", Listener::Plain, {10}, true},
      {"TLS, header and hello in one write", Listener::Tls, {}, true},
      {"TLS, header cut, then the hello", Listener::Tls, {10}, false},
      {"passthrough, header and hello in one write", Listener::Passthrough, {}, true},
      {"passthrough, header cut, then the hello", Listener::Passthrough, {10}, false},
  };
  int sourcePort = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string client = "192.0.2.10:" + std::to_string(++sourcePort);
    const std::string header =
        "PROXY TCP4 192.0.2.10 192.0.2.20 " + std::to_string(sourcePort) + " 443\r\n";
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : c.cuts) {
      pieces.push_back(header.substr(from, cut - from));
      from = cut;
    }
    pieces.push_back(header.substr(from));
    const int port = c.listener == Listener::Plain ? plainIn
                     : c.listener == Listener::Tls ? tlsIn
                                                   : passIn;
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    std::string answer;
    if (c.listener == Listener::Plain) {
      if (c.joined) {
        pieces.back() += payload;
      } else {
        pieces.push_back(payload);
      }
      answer = converse(fd, pieces);
    } else {
      answer = tlsAfterPieces(fd, pieces, c.joined, c.listener == Listener::Tls ? payload : echoed);
    }
    ::close(fd);
    std::size_t relayed = payload.size();
    if (c.listener == Listener::Passthrough) {
      EXPECT_EQ(checksum(answer), checksum(echoed)) << answer.size() << " bytes came back";
      // What passes through is TLS: the records, hello included, are counted.
      relayed = 0;
    } else {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer.substr(0, 200);
      const auto received = backend.next(5s);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->size(), header.size() + payload.size());
      EXPECT_TRUE(*received == header + payload) << "the backend got other bytes";
    }
    const std::string log = dir.file("corvex.log");
    ASSERT_TRUE(waitForLine(log, "\"client\":\"" + client + "\"")) << readFile(log);
    const auto docs = logLines(log);
    const rapidjson::Value* closed = lineWith(docs, "closed", client);
    ASSERT_NE(closed, nullptr) << readFile(log);
    if (relayed > 0) {
      EXPECT_EQ((*closed)["up"].GetUint64(), relayed);
    } else {
      EXPECT_GT((*closed)["up"].GetUint64(), echoed.size());
    }
  }
}

}  // namespace
}  // namespace corvex::test
