// Session tickets shared by processes through a ticket key file: resumption
// across processes, key rotation on SIGHUP, files that stop the start, the
// background child and the handshake counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// A key as the documentation makes one: `openssl rand 80 | openssl base64 -A`.
std::string newKeyLine() { return openssl({"base64", "-A"}, openssl({"rand", "80"})) + "\n"; }

class TicketKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    server = new CertFiles(factory->makeSelfSigned("server", "localhost", {"IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete server;
    delete factory;
  }

  struct Instance {
    std::unique_ptr<Process> process;
    int port = 0;
    int metricsPort = 0;
  };

  // The configuration of one TLS tunnel to the backend; `keys` is the
  // ticket-keys value (none when empty), `custom` the listen side's custom.
  std::string config(int port, int metricsPort, const std::string& keys,
                     const std::string& custom = "") const {
    std::string listen = R"("address":"127.0.0.1","port":)" + std::to_string(port) +
                         R"(,"certs":[{"cert":")" + server->certPath + R"(","key":")" +
                         server->keyPath + R"("}])";
    if (!keys.empty()) listen += R"(,"ticket-keys":")" + keys + "\"";
    if (!custom.empty()) listen += R"(,"custom":")" + custom + "\"";
    return R"({"metrics":"127.0.0.1:)" + std::to_string(metricsPort) +
           R"(","tunnels":[{"listen":{)" + listen +
           R"(},"connect":{"address":"127.0.0.1","port":)" + std::to_string(backend_.port()) +
           "}}]}";
  }

  Instance start(const std::string& keys, const std::string& custom = "") {
    Instance instance;
    instance.port = freePort();
    instance.metricsPort = freePort();
    const std::string path = dir_.write("corvex-" + std::to_string(instance.port) + ".json",
                                        config(instance.port, instance.metricsPort, keys, custom));
    instance.process = std::make_unique<Process>(
        std::vector<std::string>{corvexBinary(), "--foreground", "--mono", "--config", path});
    EXPECT_TRUE(instance.process->waitForErr("SUCCESS: Start successfully.\n", 10s))
        << instance.process->err();
    EXPECT_TRUE(waitForListeners({instance.port, instance.metricsPort}));
    return instance;
  }

  // One request through the tunnel by the openssl tool's client: "New" or
  // "Reused", as the client saw its session. The session is read from
  // `sessionIn` and written to `sessionOut` when given. The backend answers
  // the request and closes, which ends the client after the tickets came.
  std::string handshake(int port, const std::string& version, const std::string& sessionOut,
                        const std::string& sessionIn = "") {
    std::string command =
        "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | exec openssl s_client -connect "
        "127.0.0.1:" +
        std::to_string(port) + " " + version + " -ign_eof";
    if (!sessionOut.empty()) command += " -sess_out '" + sessionOut + "'";
    if (!sessionIn.empty()) command += " -sess_in '" + sessionIn + "'";
    RunOptions options;
    options.timeout = 15s;
    const std::string out = run({"sh", "-c", command}, options).out;
    lastOutput_ = out;
    (void)backend_.next(5s);
    for (const char* word : {"Reused", "New"}) {
      if (out.find(std::string("\n") + word + ", ") != std::string::npos) return word;
    }
    return "no handshake: " + out;
  }

  // The client handshakes of the one tunnel of `instance`: full, resumed.
  std::pair<std::string, std::string> handshakeCounts(const Instance& instance) {
    const std::string text = httpRequest(instance.metricsPort, "GET /metrics HTTP/1.0\r\n\r\n");
    const std::string series = "corvex_tls_handshakes_total{tunnel=\"" +
                               loopbackTunnelName(instance.port, backend_.port()) + "\",session=\"";
    const auto value = [&](const std::string& kind) {
      const auto at = text.find(series + kind + "\"} ");
      if (at == std::string::npos) return std::string("missing");
      const auto start = at + series.size() + kind.size() + 3;
      return text.substr(start, text.find('\n', start) - start);
    };
    return {value("full"), value("resumed")};
  }

  // Signals a reload and waits, at most 10 s, for one more line about the
  // ticket keys than there was before.
  void reload(Instance& instance) {
    const auto lines = [&instance] {
      const std::string err = instance.process->err();
      std::size_t count = 0;
      for (auto at = err.find(" ticket keys of tunnel "); at != std::string::npos;
           at = err.find(" ticket keys of tunnel ", at + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t before = lines();
    instance.process->signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(lines(), before) << instance.process->err();
  }

  static inline CertFactory* factory = nullptr;
  static inline CertFiles* server = nullptr;
  TempDir dir_;
  RecordingServer backend_;
  std::string lastOutput_;  // the client's output of the last handshake
};

// The first 16 bytes of the ticket the openssl tool's client shows, in hex:
// the name of the key that encrypted it.
std::string ticketName(const std::string& clientOutput) {
  const auto at = clientOutput.find("TLS session ticket:\n");
  if (at == std::string::npos) return "no ticket";
  const auto line = clientOutput.find(" - ", at) + 3;
  std::string hex;
  for (char c : clientOutput.substr(line, 47)) {
    if (c != ' ' && c != '-') hex += c;
  }
  return hex;
}

// The name of a key of the file, in hex.
std::string keyName(const std::string& keyLine) {
  const std::string bytes = openssl({"base64", "-d", "-A"}, keyLine);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 16 && i < bytes.size(); ++i) {
    hex += kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    hex += kDigits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return hex;
}

TEST_F(TicketKeys, ASecondProcessWithTheSameFileResumesTheSession) {
  const std::string shared = dir_.write("shared.keys", newKeyLine() + newKeyLine());
  const std::string other = dir_.write("other.keys", newKeyLine());
  Instance first = start(shared);
  Instance second = start(shared);
  Instance stranger = start(other);
  Instance withoutKeys = start("");
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    const std::string session = dir_.file("session" + version);
    ASSERT_EQ(handshake(first.port, version, session), "New") << version;
    EXPECT_EQ(handshake(second.port, version, "", session), "Reused") << version;
    EXPECT_EQ(handshake(stranger.port, version, "", session), "New") << version;
    EXPECT_EQ(handshake(withoutKeys.port, version, "", session), "New") << version;
  }
  EXPECT_EQ(handshakeCounts(first), (std::pair<std::string, std::string>{"2", "0"}));
  EXPECT_EQ(handshakeCounts(second), (std::pair<std::string, std::string>{"0", "2"}));
  EXPECT_EQ(handshakeCounts(stranger), (std::pair<std::string, std::string>{"2", "0"}));
  for (Instance* instance : {&first, &second, &stranger, &withoutKeys}) {
    instance->process->signal(SIGTERM);
    EXPECT_EQ(instance->process->wait(10s), 0);
  }
}

// A TLS 1.3 client uses each ticket once, so a resumed session must be
// handed a new one, as OpenSSL's own keys do, to resume again; the openssl
// tool's client writes a session file only when a ticket came.
TEST_F(TicketKeys, AResumedSessionResumesAgain) {
  Instance instance = start(dir_.write("chain.keys", newKeyLine()));
  const std::string first = dir_.file("first");
  const std::string second = dir_.file("second");
  ASSERT_EQ(handshake(instance.port, "-tls1_3", first), "New");
  ASSERT_EQ(handshake(instance.port, "-tls1_3", second, first), "Reused");
  EXPECT_EQ(handshake(instance.port, "-tls1_3", "", second), "Reused") << lastOutput_;
  instance.process->signal(SIGTERM);
  EXPECT_EQ(instance.process->wait(10s), 0);
}

// Rotation: a new key first, the old one kept; an old ticket resumes while
// its key is in the file, new tickets take the new key, and a bad file
// leaves the keys as they were.
TEST_F(TicketKeys, AfterARotationOldTicketsResumeWhileTheirKeyIsListed) {
  const std::string oldKey = newKeyLine();
  const std::string newKey = newKeyLine();
  const std::string keys = dir_.write("rotated.keys", oldKey);
  Instance instance = start(keys);
  const std::string oldSession = dir_.file("old-session");
  const std::string oldSession12 = dir_.file("old-session-1.2");
  ASSERT_EQ(handshake(instance.port, "-tls1_3", oldSession), "New");
  ASSERT_EQ(handshake(instance.port, "-tls1_2", oldSession12), "New");
  EXPECT_EQ(ticketName(lastOutput_), keyName(oldKey));

  writeFile(keys, newKey + oldKey);
  reload(instance);
  EXPECT_EQ(handshake(instance.port, "-tls1_3", "", oldSession), "Reused");
  // A resumed TLS 1.2 session of the old key gets a ticket of the new one.
  EXPECT_EQ(handshake(instance.port, "-tls1_2", "", oldSession12), "Reused");
  EXPECT_EQ(ticketName(lastOutput_), keyName(newKey));
  // A new session's ticket is under the new key: a process that knows only
  // that one resumes it.
  const std::string newSession = dir_.file("new-session");
  ASSERT_EQ(handshake(instance.port, "-tls1_3", newSession), "New");
  Instance newOnly = start(dir_.write("new-only.keys", newKey));
  EXPECT_EQ(handshake(newOnly.port, "-tls1_3", "", newSession), "Reused");

  writeFile(keys, "not a key\n");
  reload(instance);
  EXPECT_NE(instance.process->err().find("WARNING: Failed to reload ticket keys of tunnel " +
                                         loopbackTunnelName(instance.port, backend_.port()) +
                                         "; it keeps the current ones.\n         Error: " + keys +
                                         ": line 1: not a key in base64."),
            std::string::npos)
      << instance.process->err();
  EXPECT_EQ(handshake(instance.port, "-tls1_3", "", oldSession), "Reused");

  writeFile(keys, newKey);
  reload(instance);
  EXPECT_EQ(handshake(instance.port, "-tls1_3", "", oldSession), "New");
  EXPECT_EQ(handshake(instance.port, "-tls1_3", "", newSession), "Reused");
  instance.process->signal(SIGTERM);
  EXPECT_EQ(instance.process->wait(10s), 0);
}

TEST_F(TicketKeys, SessionTicketsTurnedOffInCustomStayOff) {
  const std::string shared = dir_.write("shared.keys", newKeyLine());
  Instance first = start(shared, "sessionTicketsDisabled: true");
  Instance second = start(shared, "sessionTicketsDisabled: true");
  const std::string session = dir_.file("session");
  ASSERT_EQ(handshake(first.port, "-tls1_2", session), "New");
  EXPECT_EQ(handshake(second.port, "-tls1_2", "", session), "New");
}

TEST_F(TicketKeys, AFileThatCannotServeStopsTheStart) {
  const int port = freePort();
  const std::string name = loopbackTunnelName(port, backend_.port());
  const std::string good = newKeyLine();
  const struct {
    std::string keys;      // the file's content; none: no file
    std::string settings;  // replaces the certificates when set
    std::string message;
  } cases[] = {
      {"", "",
       "ABORTED: Failed to load ticket keys of tunnel " + name + ".\n         Error: open " +
           dir_.file("case.keys") + ": No such file or directory.\n"},
      {good + "\n" + good.substr(0, 64) + "\n", "",
       "ABORTED: Failed to load ticket keys of tunnel " + name + ".\n         Error: " +
           dir_.file("case.keys") + ": line 3: a key is 80 bytes, this one 48.\n"},
      {"\n", "",
       "ABORTED: Failed to load ticket keys of tunnel " + name +
           ".\n         Error: " + dir_.file("case.keys") + ": holds no key.\n"},
      {good, "plain",
       "ABORTED: Invalid settings of tunnel " + name +
           ".\n         Error: listen: ticket-keys are for a TLS listener: certs "
           "must not be empty.\n"},
  };
  for (const auto& c : cases) {
    if (!c.keys.empty()) dir_.write("case.keys", c.keys);
    std::string json = config(port, freePort(), "case.keys");
    if (c.settings == "plain") {
      const auto certs = json.find(R"(,"certs":)");
      json.erase(certs, json.find(']', certs) + 1 - certs);
    }
    const RunResult result =
        runCorvex({"--foreground", "--mono", "--config", dir_.write("corvex.json", json)});
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(connectLoopback(port, 100), -1);
  }
}

}  // namespace
}  // namespace corvex::test
