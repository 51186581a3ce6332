// Routing by server name through the binary: one listener, several names,
// several backends, with TLS ended here or passed through untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/log_file.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/proxy_reader.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// Only adds the quotes and escapes nothing, so the text must hold no quote or backslash of its
// own.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string connectJson(int port, const std::string& extra = "") {
  return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + extra + "}";
}

// `names` is a finished JSON array, brackets included, while `extra` lands inside the connect
// object and not beside it in the route.
std::string routeJson(const std::string& names, int port, const std::string& extra = "") {
  return R"({"server-names":)" + names + R"(,"connect":)" + connectJson(port, extra) + "}";
}

class Routes : public ::testing::Test {
 protected:
  // One CA signs all three certificates, so curl needs a single CA file whichever backend answers.
  // The web certificate's only DNS entry is a wildcard, which covers shop.web.example.test but not
  // web.example.test itself.
  Routes()
      : ca(certs.makeCa("ca")),
        api(certs.makeSigned(ca, "api", "api.example.test", {"DNS:api.example.test"})),
        web(certs.makeSigned(ca, "web", "web.example.test", {"DNS:*.web.example.test"})),
        fallback(certs.makeSigned(ca, "default", "default.example.test",
                                  {"DNS:default.example.test"})) {}

  // `listen` is a complete JSON object, because the tests differ mostly in that part.
  // `defaultPort` becomes the tunnel's own connect side, which takes the connections that no route
  // claims.
  void start(const std::string& listen, int defaultPort) {
    const std::string config = R"({"log":"corvex.log","tunnels":[{"listen":)" + listen +
                               R"(,"connect":)" + connectJson(defaultPort) + "}]}";
    // The log has a relative name in the configuration; the tests read it from `dir`, where the
    // configuration file is written too.
    corvex = std::make_unique<Process>(std::vector<std::string>{
        corvexBinary(), "--foreground", "--mono", "--config", dir.write("corvex.json", config)});
    ASSERT_TRUE(corvex->waitForErr("Start successfully.", 10s)) << corvex->err();
    // The success message alone does not show that the port is open yet, so a client started right
    // after it could be turned away.
    ASSERT_TRUE(waitForListeners({port})) << corvex->err();
  }

  // curl to `name` on the listener, verifying the server against the CA.
  RunResult curl(const std::string& name, const std::string& path) {
    // --resolve ties the name to loopback without DNS, so the same name is sent as the TLS server
    // name and checked against the certificate.
    return run({"curl", "-sS", "--max-time", "10", "--cacert", ca.certPath, "--resolve",
                name + ":" + std::to_string(port) + ":127.0.0.1",
                "https://" + name + ":" + std::to_string(port) + path});
  }

  std::string certEntry(const CertFiles& files) {
    return R"({"cert":)" + quoted(files.certPath) + R"(,"key":)" + quoted(files.keyPath) + "}";
  }

  // The order of these members matters: the constructor needs `certs` before it can fill the
  // certificate fields, and `corvex`, being last, is destroyed first, ahead of the directory and
  // certificates it was started with.
  TempDir dir;
  CertFactory certs;
  const CertFiles ca, api, web, fallback;
  const int port = freePort();
  // Stays null until start(), since the configuration can be written only once the backends' ports
  // are known.
  std::unique_ptr<Process> corvex;
};

TEST_F(Routes, TerminatedEachNameReachesItsBackendWithItsCertificate) {
  RecordingServer apiBackend, webBackend, defaultBackend;
  // Three certificates but two routes: default.example.test has a certificate and no route, so it
  // must fall through to the tunnel's own backend. Only the web route asks for a PROXY header.
  const std::string listen =
      R"({"address":"127.0.0.1","port":)" + std::to_string(port) + R"(,"certs":[)" +
      certEntry(api) + "," + certEntry(web) + "," + certEntry(fallback) + R"(],"routes":[)" +
      routeJson(R"(["api.example.test"])", apiBackend.port()) + "," +
      routeJson(R"(["*.web.example.test"])", webBackend.port(), R"(,"proxy-protocol":"v2")") + "]}";
  start(listen, defaultBackend.port());

  struct Case {
    const char* name;
    RecordingServer* backend;
  };
  for (const Case& c :
       {Case{"api.example.test", &apiBackend}, Case{"shop.web.example.test", &webBackend},
        Case{"default.example.test", &defaultBackend}}) {
    SCOPED_TRACE(c.name);
    const RunResult answer = curl(c.name, "/from-client");
    EXPECT_EQ(answer.status, 0) << answer.err;  // the right certificate for the name
    EXPECT_EQ(answer.out, "ok");
    // Waiting on the expected backend's own queue is what proves the routing, as the "ok" answer
    // is the same for all three.
    const auto received = c.backend->next(5s);
    ASSERT_TRUE(received);
    // A substring search rather than a comparison from the start, because the web backend receives
    // a PROXY header ahead of the request.
    EXPECT_NE(received->find("GET /from-client HTTP/1.1\r\n"), std::string::npos);
  }
  // Three requests make three backend connections in total, so no request was also dialled to a
  // second backend.
  EXPECT_EQ(apiBackend.accepted() + webBackend.accepted() + defaultBackend.accepted(), 3);

  // The route's own PROXY header tells its backend the name asked for.
  RecordingServer* const routed = &webBackend;
  // A name not used in the loop above, so the header has to carry the name of this very
  // connection.
  ASSERT_EQ(curl("a.web.example.test", "/again").out, "ok");
  const auto withHeader = routed->next(5s);
  ASSERT_TRUE(withHeader);
  auto header = readSeenHeader(*withHeader);
  ASSERT_TRUE(header);
  // Type 0x02 is the authority field of PROXY protocol version 2. It holds the full name the
  // client sent, not the pattern `*.web.example.test` that matched it.
  EXPECT_EQ(header->tlvs[0x02], "a.web.example.test");

  const std::string log = dir.file("corvex.log");
  // The log names a route by its configured entry, so shop.web.example.test and a.web.example.test
  // both appear under the wildcard.
  EXPECT_TRUE(waitForLine(log, "\"route\":\"api.example.test\"")) << readFile(log);
  EXPECT_TRUE(waitForLine(log, "\"route\":\"*.web.example.test\"")) << readFile(log);
}

TEST_F(Routes, PassedThroughTheBackendsEndTlsWithTheirOwnCertificates) {
  // Real TLS servers behind the listener, one per name, and a default.
  const auto server = [&](const CertFiles& cert, int serverPort) {
    // -www makes openssl answer a GET with a status page, which gives curl something to fetch. The
    // caller must keep the returned pointer for as long as it needs the server.
    return std::make_unique<Process>(std::vector<std::string>{
        "openssl", "s_server", "-quiet", "-www", "-accept",
        "127.0.0.1:" + std::to_string(serverPort), "-cert", cert.certPath, "-key", cert.keyPath});
  };
  const int apiPort = freePort(), webPort = freePort(), defaultPort = freePort();
  auto apiServer = server(api, apiPort);
  auto webServer = server(web, webPort);
  auto defaultServer = server(fallback, defaultPort);
  // Each server must accept a connection before the tunnel starts, or a slow openssl would look
  // like a routing failure.
  for (const int serverPort : {apiPort, webPort, defaultPort}) {
    const int fd = connectLoopback(serverPort, 10000);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The listener is given no certificate at all, so any certificate a client sees can come only
  // from a backend.
  const std::string listen = R"({"address":"127.0.0.1","port":)" + std::to_string(port) +
                             R"(,"passthrough":true,"handshake-timeout":2,"routes":[)" +
                             routeJson(R"(["api.example.test"])", apiPort) + "," +
                             routeJson(R"(["*.web.example.test"])", webPort) + "]}";
  start(listen, defaultPort);

  // curl verifies each backend's own certificate against the name it asked for.
  for (const char* name : {"api.example.test", "shop.web.example.test"}) {
    const RunResult answer = curl(name, "/");
    EXPECT_EQ(answer.status, 0) << name << ": " << answer.err;
    // The status page repeats the server's command line, so finding "s_server" shows that the page
    // came from openssl.
    EXPECT_NE(answer.out.find("s_server"), std::string::npos) << answer.out;
  }
  // Without a server name the tunnel's own backend answers.
  const RunResult noName =
      run({"sh", "-c",
           "echo | exec timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -noservername 2>&1"});
  // With -noservername no route can match, and the certificate printed is that of the default
  // backend. 2>&1 joins both output streams so that the name is found in either.
  EXPECT_NE(noName.out.find("CN = default.example.test"), std::string::npos) << noName.out;

  // What does not start with a TLS hello is closed without a dial.
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  // The local port must be read while the socket is open; it is what tells this client's log entry
  // from those of the curl runs.
  const std::string client = "\"client\":\"127.0.0.1:" + std::to_string(localPort(fd)) + "\"";
  // A TLS handshake record begins with byte 0x16, while this request begins with "G", 0x47, so the
  // first byte already rules out a hello.
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // An empty result means the client got no bytes back, neither a TLS alert nor an HTTP error.
  EXPECT_EQ(readAll(fd, 5000), "");
  ::close(fd);
  const std::string log = dir.file("corvex.log");
  EXPECT_TRUE(waitForLine(log, "\"event\":\"refused\",\"id\"")) << readFile(log);
  EXPECT_TRUE(waitForLine(log, client)) << readFile(log);
  EXPECT_TRUE(waitForLine(log, "\"route\":\"api.example.test\"")) << readFile(log);
}

TEST_F(Routes, MisusedRoutesStopTheStart) {
  struct Case {
    std::string listen;
    const char* error;
  };
  // Used by the first case only, whose listen side has neither certificates nor passthrough, so
  // there is no server name to choose by.
  const std::string routes = R"(,"routes":[)" + routeJson(R"(["api.example.test"])", 1) + "]";
  // Each entry breaks one rule: routes without TLS, a second TLS layer on a passed-through
  // connection, and a server name with a space in it.
  const Case cases[] = {
      {R"({"address":"127.0.0.1","port":1)" + routes + "}", "listen: routes choose by the server"},
      {R"({"address":"127.0.0.1","port":1,"passthrough":true,"routes":[)" +
           routeJson(R"(["api.example.test"])", 1, R"(,"tls":true)") + "]}",
       "listen.routes[0].connect: a passed-through connection is TLS already"},
      {R"({"address":"127.0.0.1","port":1,"passthrough":true,"routes":[)" +
           routeJson(R"(["bad name"])", 1) + "]}",
       "listen.routes[0]: server-names: malformed entry \"bad name\""},
  };
  // Ports 1 and 2 only fill the required fields; the run must end on the settings before it serves
  // anything.
  for (const Case& c : cases) {
    const std::string config =
        R"({"tunnels":[{"listen":)" + c.listen + R"(,"connect":)" + connectJson(2) + "}]}";
    const RunResult result =
        runCorvex({"--foreground", "--mono", "--config", dir.write("bad.json", config)});
    EXPECT_EQ(result.status, 2) << c.error;
    // A substring is enough, since the table may hold just the beginning of a message, as its
    // first entry does.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace corvex::test
