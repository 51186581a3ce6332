// Sessions resumed towards TLS backends with session-reuse: a real openssl
// s_server backend tells whether each connection was new or resumed, over
// TLS 1.2 and 1.3; a tunnel whose checks fail the backend never resumes a
// session another tunnel made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

class SessionReuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    ca = new CertFiles(factory->makeCa("ca"));
    otherCa = new CertFiles(factory->makeCa("other-ca"));
    backendCert =
        new CertFiles(factory->makeSigned(*ca, "backend", "localhost", {"DNS:localhost"}));
  }
  static void TearDownTestSuite() {
    delete backendCert;
    delete otherCa;
    delete ca;
    delete factory;
  }

  // An openssl s_server that answers every request with a page saying
  // whether the session was new or reused.
  void startBackend(const std::string& version) {
    backendPort_ = freePort();
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-www", version, "-accept",
                                 "127.0.0.1:" + std::to_string(backendPort_), "-cert",
                                 backendCert->certPath, "-key", backendCert->keyPath});
    ASSERT_TRUE(waitForListeners({backendPort_}));
  }

  // A plain listener on its own port whose connect side asks the TLS
  // backend for `name`, with the further members `connect`.
  std::string tunnel(int port, const std::string& connect,
                     const std::string& name = "localhost") const {
    return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(port) +
           R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(backendPort_) +
           R"(,"tls":true,"server-name":")" + name + "\"" + connect + "}}";
  }

  void startCorvex(const std::vector<std::string>& tunnels, const std::vector<int>& ports) {
    std::string config = R"({"tunnels":[)";
    for (std::size_t i = 0; i < tunnels.size(); ++i) config += (i ? "," : "") + tunnels[i];
    config += "]}";
    corvex_ = std::make_unique<Process>(std::vector<std::string>{
        corvexBinary(), "--foreground", "--mono", "--config", dir_.write("corvex.json", config)});
    ASSERT_TRUE(corvex_->waitForErr("SUCCESS: Start successfully.\n", 10s)) << corvex_->err();
    ASSERT_TRUE(waitForListeners(ports));
  }

  // One request through the listener at `port`: "New" or "Reused" as the
  // backend saw the session, "refused" when the tunnel gave no answer.
  static std::string request(int port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "no connection";
    sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    const std::string page = readAll(fd, 5000);
    ::close(fd);
    for (const char* word : {"Reused", "New"}) {
      if (page.find(std::string("\n") + word + ", TLS") != std::string::npos) return word;
    }
    return page.empty() ? "refused" : "unexpected page: " + page;
  }

  std::string caJson(const CertFiles& authority) const {
    return R"(,"ca":[")" + authority.certPath + R"("])";
  }

  static inline CertFactory* factory = nullptr;
  static inline CertFiles* ca = nullptr;
  static inline CertFiles* otherCa = nullptr;
  static inline CertFiles* backendCert = nullptr;
  TempDir dir_;
  int backendPort_ = 0;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> corvex_;
};

TEST_F(SessionReuse, LaterConnectionsResumeOnlyWhenAskedFor) {
  struct Case {
    const char* version;
    const char* reuse;  // the session-reuse member, or nothing
    const char* later;  // how the connections after the first one start
  };
  const Case cases[] = {
      {"-tls1_3", R"(,"session-reuse":true)", "Reused"},
      {"-tls1_2", R"(,"session-reuse":true)", "Reused"},
      {"-tls1_3", "", "New"},
      {"-tls1_3", R"(,"session-reuse":false)", "New"},
      {"-tls1_2", "", "New"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + c.reuse);
    startBackend(c.version);
    const int port = freePort();
    startCorvex({tunnel(port, caJson(*ca) + c.reuse)}, {port});
    // The probe that waits for the listener may have made the first session.
    const std::string first = request(port);
    EXPECT_TRUE(first == "New" || first == c.later) << first;
    // A TLS 1.3 ticket is used once; every resumption brings a new one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request(port), c.later) << i;
    corvex_.reset();
    backend_.reset();
  }
}

TEST_F(SessionReuse, ATunnelWhoseChecksFailNeverResumesAnotherTunnelsSession) {
  struct Bad {
    const char* why;
    std::string connect;
    std::string name = "localhost";
  };
  const Bad bads[] = {
      {"another CA", caJson(*otherCa)},
      {"another server name", caJson(*ca), "other.example.test"},
      {"a name not allowed", caJson(*ca) + R"(,"allow-names":["other.example.test"])"},
      {"a key not allowed",
       caJson(*ca) + R"(,"allow-keys":[")" + publicKeyPin(otherCa->keyPath) + R"("])"},
  };
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    startBackend(version);
    const int good = freePort();
    std::vector<std::string> tunnels{tunnel(good, caJson(*ca) + R"(,"session-reuse":true)")};
    std::vector<int> ports{good};
    for (const Bad& bad : bads) {
      ports.push_back(freePort());
      tunnels.push_back(tunnel(ports.back(), bad.connect + R"(,"session-reuse":true)", bad.name));
    }
    startCorvex(tunnels, ports);
    const std::string first = request(good);  // New, or after the probe's session
    EXPECT_TRUE(first == "New" || first == "Reused") << first;
    EXPECT_EQ(request(good), "Reused");
    for (std::size_t i = 0; i < std::size(bads); ++i) {
      // Twice: a failed handshake leaves nothing to resume either.
      EXPECT_EQ(request(ports[i + 1]), "refused") << bads[i].why;
      EXPECT_EQ(request(ports[i + 1]), "refused") << bads[i].why;
    }
    EXPECT_EQ(request(good), "Reused");
    corvex_.reset();
    backend_.reset();
  }
}

}  // namespace
}  // namespace corvex::test
