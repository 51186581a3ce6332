// Allow-lists through the binary: clients admitted by the DNS name, URI or
// public key in their certificate, and backends dialled only when theirs
// match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/log_file.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/streaming_peer.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// Runs the built binary with tunnels that carry different allow-lists and judges from outside who
// gets through. Small helpers paste JSON fragments into a configuration, and the fixture supplies
// one CA, the certificates signed by it and a plain backend. Tests that connect start the process
// and wait for its listeners first, then look at what the connection returns and after that at the
// log in the fixture's temporary directory. Ports are picked before the configuration text is
// built, because the same number goes into the JSON and into the client call.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Both extras are spliced in straight after a port number, so each must be empty or begin with a
// comma: ,"tls":true gives "port":8443,"tls":true}. Nothing is escaped.
std::string tunnelJson(int listenPort, const std::string& listenExtra, int connectPort,
                       const std::string& connectExtra) {
  return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) + listenExtra +
         R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(connectPort) +
         connectExtra + "}}";
}

class AllowLists : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the factory and the CA must stay
  // declared ahead of the certificates signed with them, and those ahead of the pins read from
  // their key files.
  AllowLists()
      : ca(certs.makeCa("ca")),
        server(certs.makeSigned(ca, "server", "localhost", {"DNS:localhost"})),
        api(certs.makeSigned(ca, "api", "api",
                             {"DNS:api.example.test", "URI:spiffe://example.test/ns/prod/sa/api"})),
        web(certs.makeSigned(ca, "web", "web", {"DNS:web.example.test"})),
        legacy(certs.makeSigned(ca, "legacy", "legacy.example.test", {})),
        renewed(certs.reissue(ca, api, "api-renewed", "api", {"DNS:renamed.example.test"})),
        apiKey(publicKeyPin(api.keyPath)),
        webKey(publicKeyPin(web.keyPath)) {}

  void start(const std::string& tunnels) {
    // The tunnels text is the inside of a JSON array: objects joined by commas, without the
    // brackets.
    corvex = std::make_unique<Process>(std::vector<std::string>{
        corvexBinary(), "--foreground", "--mono", "--config",
        dir.write("corvex.json", R"({"log":"corvex.log","tunnels":[)" + tunnels + "]}")});
    ASSERT_TRUE(corvex->waitForErr("Start successfully.", 10s)) << corvex->err();
  }

  void waitFor(const std::vector<int>& ports) {
    ASSERT_TRUE(waitForListeners(ports)) << corvex->err();
  }

  // A TLS listener to the recording backend that asks clients for
  // certificates under `clientAuth` and lists `allow` (JSON members).
  std::string listener(int port, const std::string& clientAuth, const std::string& allow) {
    // The allow text lands behind the closing bracket of the CA list, which is why it too starts
    // with a comma.
    return tunnelJson(port,
                      R"(,"certs":[{"cert":)" + quoted(server.certPath) + R"(,"key":)" +
                          quoted(server.keyPath) + R"(}],"client-auth":)" + quoted(clientAuth) +
                          R"(,"ca":[)" + quoted(ca.certPath) + "]" + allow,
                      backend.port(), "");
  }

  // True when curl with `client`'s certificate gets the backend's answer.
  bool admitted(int port, const CertFiles& client) {
    const RunResult curl = run({"curl", "-sS", "--max-time", "10", "--cacert", ca.certPath,
                                "--cert", client.certPath, "--key", client.keyPath, "--resolve",
                                "localhost:" + std::to_string(port) + ":127.0.0.1",
                                "https://localhost:" + std::to_string(port) + "/"});
    // Both parts count: a broken handshake, a timeout or a different body all read as not
    // admitted.
    return curl.status == 0 && curl.out == "ok";
  }

  TempDir dir;
  CertFactory certs;
  const CertFiles ca, server, api, web, legacy, renewed;
  const std::string apiKey, webKey;
  RecordingServer backend;
  // Declared last and so destroyed first, while the backend and the directory that the process
  // uses still exist.
  std::unique_ptr<Process> corvex;
};

TEST_F(AllowLists, ClientsAreAdmittedByTheNameUriOrKeyTheirCertificateCarries) {
  struct Listener {
    const char* what;
    std::string clientAuth;
    std::string allow;
    // Evaluated once for each row that leaves the port out; copying the row into the vector keeps
    // the number.
    int port = freePort();
  };
  // Names and URIs are paired with modes that verify the chain, while a key is also tried under
  // "any", where the pin alone decides.
  std::vector<Listener> listeners = {
      {"a wildcard name", "required", R"(,"allow-names":["*.example.test"])"},
      {"one name", "required", R"(,"allow-names":["api.example.test"])"},
      {"a URI prefix", "optional", R"(,"allow-uris":["spiffe://example.test/ns/prod/sa/*"])"},
      {"a key", "required", R"(,"allow-keys":[)" + quoted(apiKey) + "]"},
      {"a key, chain unverified", "any", R"(,"allow-keys":[)" + quoted(apiKey) + "]"},
  };
  std::string tunnels;
  for (const Listener& l : listeners) {
    tunnels += (tunnels.empty() ? "" : ",") + listener(l.port, l.clientAuth, l.allow);
  }
  start(tunnels);
  std::vector<int> ports;
  for (const Listener& l : listeners) ports.push_back(l.port);
  waitFor(ports);

  // The legacy certificate has no alternative names, so it passes the wildcard by its common name,
  // legacy.example.test. The renewed one carries renamed.example.test, which fits *.example.test
  // but not api.example.test.
  const std::vector<std::pair<const char*, const CertFiles*>> clients = {
      {"api", &api}, {"web", &web}, {"legacy (CN only)", &legacy}, {"api renewed", &renewed}};
  // Rows: listeners in order; columns: clients in order.
  const bool expected[][4] = {
      {true, true, true, true},     // every certificate names one label under example.test
      {true, false, false, false},  // only api's name; the renewal renamed it
      {true, false, false, false},  // only api has a URI
      {true, false, false, true},   // the renewal keeps api's key
      {true, false, false, true},
  };
  // Five listeners times four clients make 20 curl runs. EXPECT keeps going after a wrong cell, so
  // one run reports the whole table.
  for (std::size_t row = 0; row < listeners.size(); ++row) {
    for (std::size_t column = 0; column < clients.size(); ++column) {
      EXPECT_EQ(admitted(listeners[row].port, *clients[column].second), expected[row][column])
          << listeners[row].what << " / " << clients[column].first;
    }
  }

  const std::string log = dir.file("corvex.log");
  EXPECT_TRUE(waitForLine(log, "\"peer_allowed_as\":\"uri:spiffe://example.test/ns/prod/sa/api\""))
      << readFile(log);
  EXPECT_TRUE(waitForLine(log, "\"peer_allowed_as\":\"key:" + apiKey + "\"")) << readFile(log);
  EXPECT_TRUE(waitForLine(log, "\"error\":\"peer not allowed\"")) << readFile(log);
}

TEST_F(AllowLists, ABackendIsDialledOnlyWhenItsCertificateIsListed) {
  // One backend shows web's certificate to all the tunnels, so the outcome depends on each
  // tunnel's connect settings alone.
  StreamingServer tlsBackend("hello", &web, true);
  const std::string verified =
      R"(,"tls":true,"server-name":"web.example.test","ca":[)" + quoted(ca.certPath) + "]";
  // Without chain verification only the key pin is left to tell backends apart.
  const std::string skip = R"(,"tls":true,"server-verify":"skip")";
  struct Case {
    const char* what;
    std::string connect;
    bool relayed;
    int port = freePort();
  };
  std::vector<Case> cases = {
      {"its name", verified + R"(,"allow-names":["web.example.test"])", true},
      {"another name", verified + R"(,"allow-names":["api.example.test"])", false},
      {"its key, chain unverified", skip + R"(,"allow-keys":[)" + quoted(webKey) + "]", true},
      {"another key", skip + R"(,"allow-keys":[)" + quoted(apiKey) + "]", false},
  };
  std::string tunnels;
  for (const Case& c : cases) {
    tunnels += (tunnels.empty() ? "" : ",") + tunnelJson(c.port, "", tlsBackend.port(), c.connect);
  }
  start(tunnels);
  std::vector<int> ports;
  for (const Case& c : cases) ports.push_back(c.port);
  waitFor(ports);
  for (const Case& c : cases) {
    // The listener accepts the client even when the backend will be refused, so connecting must
    // succeed in all cases and the verdict lies in the data read.
    const int fd = connectLoopback(c.port);
    ASSERT_GE(fd, 0);
    const std::string got = readAll(fd, 5000);
    ::close(fd);
    // A refused case passes on anything but the exact greeting, an empty read included.
    EXPECT_EQ(got == "hello", c.relayed) << c.what << ": " << got;
  }
  const std::string log = dir.file("corvex.log");
  EXPECT_TRUE(waitForLine(log, "\"side\":\"backend\",\"error\":\"peer not allowed\""))
      << readFile(log);
  EXPECT_TRUE(waitForLine(log, "\"peer_allowed_as\":\"dns:web.example.test\"")) << readFile(log);
}

TEST_F(AllowLists, ANameWithoutAVerifiedChainStopsTheStart) {
  const std::string config =
      R"({"tunnels":[)" +
      listener(freePort(), "request", R"(,"allow-names":["api.example.test"])") + "]}";
  // Nothing waits for a listener here: the process has to end by itself, with status 2, while its
  // settings are checked.
  const RunResult result =
      runCorvex({"--foreground", "--mono", "--config", dir.write("bad.json", config)});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("Invalid settings of tunnel <127.0.0.1:"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("listen: allow-names and allow-uris need client-auth"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace corvex::test
