// The connection log and the metrics endpoint, driven through the binary.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/log_file.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// Runs the corvex binary with a generated JSON config and checks what it reports about itself: log
// lines, metrics samples, the health answer and its exit status. The first three tests read the
// metrics port over plain HTTP and split the answer into headers and body, and samples land in a
// map keyed by their full label text. Log checks parse the file into documents and pick one by
// event, tunnel and byte count. Log lines are written by another process, so a test waits for them
// before it takes its snapshot. Tests with a running process end it by SIGTERM and expect status
// 0.
std::string tunnel(int listenPort, int connectPort, const std::string& listenExtra = "",
                   const std::string& connectExtra = "") {
  // The extras are pasted in raw right after the port number, so a non-empty one has to begin with
  // a comma: ,"tls":true gives "port":N,"tls":true}. Nothing is escaped, so paths inside them must
  // be valid JSON text as they are.
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) + listenExtra +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) +
         connectExtra + "}}";
}

// Returns the whole answer, status line and headers included, because callers match on its start
// or compare it in full; body() cuts out the payload.
std::string get(int port, const std::string& path) {
  return httpRequest(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Samples of a Prometheus text body: "name{labels}" to value. Fails the test
// on a line that is neither a comment nor a sample.
std::map<std::string, double> parseSamples(const std::string& body) {
  std::map<std::string, double> samples;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test
      // that does not scan the rest.
      EXPECT_TRUE(line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) << line;
      continue;
    }
    // The last space separates the value, so spaces inside a label value stay in the key: a{b="x
    // y"} 3 gives a{b="x y"} and 3. A labelled sample followed by a timestamp would leave a key
    // not ending in a brace and fail the check below.
    const std::size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    // EXPECT_NE records the failure and carries on, so the line must be skipped here before npos
    // is used as an offset.
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    EXPECT_TRUE(key.find('{') == std::string::npos || key.back() == '}') << line;
    char* end = nullptr;
    // strtod stops at the first character that is not part of a number; requiring the terminator
    // there rejects a value such as 12abc.
    const double value = std::strtod(line.c_str() + space + 1, &end);
    EXPECT_EQ(*end, '\0') << line;
    // A series that occurs twice keeps its last value.
    samples[key] = value;
  }
  return samples;
}

std::string body(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  // The 4 skips the blank line that ends the headers. An answer without one gives an empty body,
  // which parses to no samples.
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Returns the first match in log order, or null. The pointer refers into docs, which must outlive
// it.
const rapidjson::Value* findEvent(const std::vector<rapidjson::Document>& docs,
                                  const std::string& event, const std::string& tunnelName,
                                  std::uint64_t up = 0) {
  for (const auto& doc : docs) {
    if (event != doc["event"].GetString()) continue;
    // An event without a tunnel member matches whatever name is asked for, which is how the
    // message lookup can pass an empty one.
    if (doc.HasMember("tunnel") && tunnelName != doc["tunnel"].GetString()) continue;
    // The byte count is compared for closed events only. Left at its default of 0, it finds just a
    // connection whose client sent nothing.
    if (event == "closed" && doc["up"].GetUint64() != up) continue;
    return &doc;
  }
  return nullptr;
}

TEST(Observe, LogAndMetricsRecordEveryKindOfConnection) {
  TempDir dir;
  EchoServer echo;
  CertFactory certs;
  const CertFiles ca = certs.makeCa("ca");
  const CertFiles server = certs.makeSigned(ca, "server", "localhost", {"IP:127.0.0.1"});
  const int plainPort = freePort();
  const int tlsPort = freePort();
  const int refusedPort = freePort();
  // Nothing in this test listens here, so the dial to it is refused.
  const int deadBackend = freePort();
  const int tlsToPlainPort = freePort();  // the backend does not speak TLS
  const int proxyPort = freePort();       // a PROXY header required, none sent
  const int metricsPort = freePort();
  const std::string tlsListen = R"(,"certs":[{"cert":")" + server.certPath + R"(","key":")" +
                                server.keyPath + R"("}],"handshake-timeout":5)";
  const std::string config =
      R"({"log":"corvex.log","metrics":"127.0.0.1:)" + std::to_string(metricsPort) +
      R"(","tunnels":[)" + tunnel(plainPort, echo.port()) + "," +
      tunnel(tlsPort, echo.port(), tlsListen) + "," + tunnel(refusedPort, deadBackend) + "," +
      tunnel(tlsToPlainPort, echo.port(), "", R"(,"tls":true)") + "," +
      tunnel(proxyPort, echo.port(), R"(,"accept-proxy":true)") + "]}";
  const std::string configPath = dir.write("corvex.json", config);
  const std::string logPath = dir.file("corvex.log");
  Process corvex({corvexBinary(), "--foreground", "--mono", "--config", configPath});
  ASSERT_TRUE(corvex.waitForErr("Start successfully.", 10s)) << corvex.err();
  ASSERT_GE(connectLoopback(metricsPort, 10000), 0) << corvex.err();

  // Five bytes go up and five come back; the count of 5 identifies this connection's closed line
  // further down.
  EXPECT_EQ(exchange(plainPort, "hello"), "hello");  // a relayed connection
  {
    const int fd = connectLoopback(tlsPort);  // a client that does not speak TLS
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    // Reads until corvex ends the connection, so that the failure comes from the bytes sent and
    // not from the client hanging up early.
    readAll(fd, 5000);
    ::close(fd);
  }
  {
    const int fd = connectLoopback(refusedPort);  // a backend that refuses
    ASSERT_GE(fd, 0);
    readAll(fd, 5000);
    ::close(fd);
  }
  {
    const int fd = connectLoopback(tlsToPlainPort);  // a TLS dial to a plain backend
    ASSERT_GE(fd, 0);
    // The client sends nothing: corvex dials on its own, and the echo server returns the
    // ClientHello, which is no valid reply to it.
    readAll(fd, 5000);
    ::close(fd);
  }
  {
    const int fd = connectLoopback(proxyPort);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    readAll(fd, 5000);
    ::close(fd);
  }
  // The client may see its connection end before the log line is on disk, so these waits come
  // before the single snapshot below. Asking for the backend side matters because the client-side
  // failure also logs handshake-failed.
  ASSERT_TRUE(waitForLine(logPath, "\"side\":\"backend\"")) << readFile(logPath);
  ASSERT_TRUE(waitForLine(logPath, "\"refused\"")) << readFile(logPath);
  ASSERT_TRUE(waitForLine(logPath, "\"dial-failed\"")) << readFile(logPath);
  ASSERT_TRUE(waitForLine(logPath, "\"handshake-failed\"")) << readFile(logPath);
  // The trailing comma keeps 5 from matching a longer number such as 50.
  ASSERT_TRUE(waitForLine(logPath, "\"up\":5,")) << readFile(logPath);

  const auto docs = logLines(logPath);
  const rapidjson::Value* closed =
      findEvent(docs, "closed", loopbackTunnelName(plainPort, echo.port()), 5);
  ASSERT_NE(closed, nullptr) << readFile(logPath);
  EXPECT_EQ((*closed)["down"].GetUint64(), 5u);
  // Only the address is compared, since the system picks the client's port.
  EXPECT_EQ(std::string((*closed)["client"].GetString()).rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(std::string((*closed)["backend"].GetString()),
            "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_STREQ((*closed)["end"].GetString(), "client-eof");
  EXPECT_TRUE((*closed)["duration_ms"].IsInt64());
  // The date takes 10 characters, the T one, the time with milliseconds 12 and the Z one: 24.
  EXPECT_EQ(std::string((*closed)["time"].GetString()).size(), 24u);  // ...T..:..:..SSSZ

  const rapidjson::Value* handshake =
      findEvent(docs, "handshake-failed", loopbackTunnelName(tlsPort, echo.port()));
  ASSERT_NE(handshake, nullptr);
  EXPECT_STREQ((*handshake)["side"].GetString(), "client");
  EXPECT_NE(std::string((*handshake)["error"].GetString()), "");

  const rapidjson::Value* backendHandshake =
      findEvent(docs, "handshake-failed", loopbackTunnelName(tlsToPlainPort, echo.port()));
  ASSERT_NE(backendHandshake, nullptr);
  EXPECT_STREQ((*backendHandshake)["side"].GetString(), "backend");
  // The TCP connection to the echo server succeeded, so the failure must count as a handshake and
  // not as a dial as well.
  EXPECT_EQ(findEvent(docs, "dial-failed", loopbackTunnelName(tlsToPlainPort, echo.port())),
            nullptr);

  const rapidjson::Value* dial =
      findEvent(docs, "dial-failed", loopbackTunnelName(refusedPort, deadBackend));
  ASSERT_NE(dial, nullptr);
  EXPECT_NE(std::string((*dial)["error"].GetString()).find("refused"), std::string::npos);
  const rapidjson::Value* refused =
      findEvent(docs, "refused", loopbackTunnelName(proxyPort, echo.port()));
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(std::string((*refused)["error"].GetString()), "");
  const rapidjson::Value* message = findEvent(docs, "message", "");
  ASSERT_NE(message, nullptr) << "the dial warning is mirrored";
  EXPECT_STREQ((*message)["label"].GetString(), "WARNING");
  // Octal 33 is the escape character: terminal colours must not reach the log text.
  EXPECT_EQ(std::string((*message)["text"].GetString()).find('\33'), std::string::npos);

  const std::string answer = get(metricsPort, "/metrics");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // Not const, because operator[] inserts a missing key with the value 0. A missing series
  // therefore fails the checks for at least 1, while a check for 0 also accepts its absence.
  auto samples = parseSamples(body(answer));
  // Keys are compared as text, so labels must be written in the order in which the endpoint prints
  // them.
  const auto label = [](int listen, int connect) {
    return "tunnel=\"" + loopbackTunnelName(listen, connect) + "\"";
  };
  EXPECT_GE(
      samples["corvex_connections_total{" + label(plainPort, echo.port()) + ",result=\"closed\"}"],
      1);
  EXPECT_GE(
      samples["corvex_relayed_bytes_total{" + label(plainPort, echo.port()) + ",direction=\"up\"}"],
      5);
  EXPECT_EQ(samples["corvex_connections_total{" + label(tlsPort, echo.port()) +
                    ",result=\"handshake-failed\"}"],
            1);
  EXPECT_EQ(samples["corvex_tls_handshake_failures_total{" + label(tlsPort, echo.port()) +
                    ",side=\"client\",reason=\"protocol\"}"],
            1);
  EXPECT_EQ(samples["corvex_connections_total{" + label(refusedPort, deadBackend) +
                    ",result=\"dial-failed\"}"],
            1);
  EXPECT_EQ(samples["corvex_connections_total{" + label(tlsToPlainPort, echo.port()) +
                    ",result=\"handshake-failed\"}"],
            1);
  EXPECT_EQ(
      samples["corvex_connections_total{" + label(proxyPort, echo.port()) + ",result=\"refused\"}"],
      1);
  EXPECT_EQ(
      samples["corvex_connections_total{" + label(proxyPort, echo.port()) + ",result=\"closed\"}"],
      0);
  // The value is in Unix seconds; the floor rules out the 0 of a missing series and a plain count
  // of seconds left.
  EXPECT_GT(samples["corvex_certificate_expiry_timestamp_seconds{" + label(tlsPort, echo.port()) +
                    ",side=\"listen\",file=\"" + server.certPath + "\"}"],
            1.7e9);
  EXPECT_GT(samples["process_open_fds"], 0);
  EXPECT_EQ(samples["corvex_connections_active{" + label(plainPort, echo.port()) + "}"], 0);
  // Uses count() because 0 is a proper value here and operator[] would create the key.
  EXPECT_EQ(samples.count("corvex_log_dropped_lines_total"), 1u) << "shown with a log";

  EXPECT_EQ(get(metricsPort, "/healthz"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nok\n");
  EXPECT_EQ(get(metricsPort, "/other").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(httpRequest(metricsPort, "POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405 ", 0),
            0u);
  // These bytes open a TLS record, sent to a port that speaks plain HTTP. The space also ends the
  // hex escape, which would otherwise take in further hex digits.
  EXPECT_EQ(httpRequest(metricsPort, "\x16\x03\x01 garbage\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_EQ(exchange(plainPort, "still"), "still") << "a bad request harms no tunnel";

  // Rotation: the renamed file keeps what it had, a new one starts.
  ASSERT_EQ(std::rename(logPath.c_str(), (logPath + ".1").c_str()), 0);
  corvex.signal(SIGUSR1);
  // The signal is handled asynchronously. This polls for up to 100 times 50 ms, 5 s, so that the
  // next connection is logged in the new file.
  for (int i = 0; i < 100 && !fileExists(logPath); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exchange(plainPort, "again"), "again");
  // "again" has five bytes too; the line of "hello" went away with the renamed file, so a match
  // here must be new.
  EXPECT_TRUE(waitForLine(logPath, "\"up\":5,")) << readFile(logPath);
  EXPECT_NE(readFile(logPath + ".1").find("\"dial-failed\""), std::string::npos);

  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
}

TEST(Observe, HealthReportsATunnelThatCannotListen) {
  TempDir dir;
  EchoServer echo;
  const int metricsPort = freePort();
  const int okPort = freePort();
  // The second tunnel is told to listen on the port the echo server already holds, so its bind
  // fails while the first one works.
  const std::string config = R"({"metrics":"127.0.0.1:)" + std::to_string(metricsPort) +
                             R"(","tunnels":[)" + tunnel(okPort, echo.port()) + "," +
                             tunnel(echo.port(), okPort) + "]}";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  ASSERT_TRUE(corvex.waitForErr("Failed to start tunnel", 10s)) << corvex.err();
  // The good tunnel must be listening before health is asked, or it could be reported as down too.
  ASSERT_GE(connectLoopback(okPort, 10000), 0);
  const std::string answer = get(metricsPort, "/healthz");
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(body(answer).find(loopbackTunnelName(echo.port(), okPort)), std::string::npos)
      << answer;
  EXPECT_EQ(body(answer).find(loopbackTunnelName(okPort, echo.port())), std::string::npos)
      << answer;
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
}

// A renewed certificate, loaded by SIGHUP, shows its own end of validity.
TEST(Observe, ExpiryFollowsAReload) {
  TempDir dir;
  EchoServer echo;
  CertFactory certs;
  const CertFiles first = certs.makeSelfSigned("first", "first", {"IP:127.0.0.1"});  // 30 days
  // Copies under fixed names, so that the certificate can be replaced in place while first.keyPath
  // still serves to sign the new one.
  dir.write("server.crt", first.certPem());
  dir.write("server.key", first.keyPem());
  const int metricsPort = freePort();
  const int port = freePort();
  const std::string config = R"({"metrics":"127.0.0.1:)" + std::to_string(metricsPort) +
                             R"(","tunnels":[)" +
                             tunnel(port, echo.port(),
                                    R"(,"certs":[{"cert":")" + dir.file("server.crt") +
                                        R"(","key":")" + dir.file("server.key") + R"("}])") +
                             "]}";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  ASSERT_TRUE(corvex.waitForErr("Start successfully.", 10s)) << corvex.err();
  ASSERT_GE(connectLoopback(port, 10000), 0);
  // The file path is part of the key and stays the same over the reload, so one string finds the
  // sample before and after.
  const std::string series = "corvex_certificate_expiry_timestamp_seconds{tunnel=\"" +
                             loopbackTunnelName(port, echo.port()) + "\",side=\"listen\",file=\"" +
                             dir.file("server.crt") + "\"}";
  const double before = parseSamples(body(get(metricsPort, "/metrics")))[series];
  ASSERT_GT(before, 0) << get(metricsPort, "/metrics");

  // The same key, a certificate valid for 90 days.
  openssl({"req", "-x509", "-new", "-key", first.keyPath, "-out", dir.file("server.crt"), "-days",
           "90", "-subj", "/CN=renewed", "-addext", "subjectAltName=IP:127.0.0.1"});
  corvex.signal(SIGHUP);
  // The scrape must wait for this message; right after the signal it could still show the old
  // certificate.
  ASSERT_TRUE(corvex.waitForErr("Reloaded certificates of tunnel", 10s)) << corvex.err();
  const double after = parseSamples(body(get(metricsPort, "/metrics")))[series];
  // 90 days less 30 is 60; asking for more than 59 leaves a day of slack.
  EXPECT_GT(after - before, 59 * 86400.0);
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
}

// A warning of the TLS layer during the service is logged like every other
// warning: here why a reload after SIGHUP could not use the new files.
TEST(Observe, TlsWarningsDuringTheServiceAreLogged) {
  TempDir dir;
  EchoServer echo;
  CertFactory certs;
  const CertFiles first = certs.makeSelfSigned("first", "first", {"IP:127.0.0.1"});
  const CertFiles other = certs.makeSelfSigned("other", "other", {"IP:127.0.0.1"});
  // Only the key is copied, so overwriting it later breaks the pair while the certificate stays as
  // it was.
  const std::string keyPath = dir.write("server.key", first.keyPem());
  const int port = freePort();
  const std::string config =
      R"({"log":"corvex.log","tunnels":[)" +
      tunnel(port, echo.port(),
             R"(,"certs":[{"cert":")" + first.certPath + R"(","key":")" + keyPath + R"("}])") +
      "]}";
  Process corvex(
      {corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  const int probe = connectLoopback(port, 10000);  // a tunnel reloads once it listens
  ASSERT_GE(probe, 0) << corvex.err();
  ::close(probe);
  dir.write("server.key", other.keyPem());  // no longer the certificate's key
  // A reload reaches a tunnel once it counts as listening, which a slow
  // build may not have reached when the probe got in: signal again.
  bool warned = false;
  for (int i = 0; i < 10 && !warned; ++i) {
    corvex.signal(SIGHUP);
    warned = corvex.waitForErr("it keeps the current ones.", 1s);
  }
  ASSERT_TRUE(warned) << corvex.err();
  // The second line is indented by nine spaces, the width of "WARNING: ".
  const std::string why = "Failed to load server certificate: " + first.certPath +
                          ".\n         Error: private key does not match public key.";
  EXPECT_NE(corvex.err().find("WARNING: " + why), std::string::npos) << corvex.err();
  // Matches only the start of the text, as the line break in the full message is escaped in JSON.
  EXPECT_TRUE(waitForLine(dir.file("corvex.log"), R"("label":"WARNING","text":"Failed to load )"
                                                  R"(server certificate: )"))
      << readFile(dir.file("corvex.log"));
  corvex.signal(SIGTERM);
  EXPECT_EQ(corvex.wait(10s), 0);
}

TEST(Observe, UnopenableLogIsAStartUpError) {
  TempDir dir;
  // The directory is never created, so the log cannot be opened, and the empty tunnel list leaves
  // no tunnel to fail instead.
  const std::string config = R"({"log":"missing-dir/corvex.log","tunnels":[]})";
  const RunResult result =
      runCorvex({"--foreground", "--mono", "--config", dir.write("corvex.json", config)});
  EXPECT_EQ(result.status, 2);
  // The path is reported as the config wrote it, not resolved.
  EXPECT_NE(result.err.find("ABORTED: Failed to open log file: missing-dir/corvex.log."),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace corvex::test
