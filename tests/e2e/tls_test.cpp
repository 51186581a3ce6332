// Tunnels with TLS on either side, run by the binary against real TLS peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/log_file.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/streaming_peer.hpp"
#include "support/tls_conn.hpp"
#include "support/tls_peer.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

TlsClientOptions plainClient() {
  TlsClientOptions options;
  options.tls = false;
  return options;
}

TlsClientOptions tlsClient(const CertFiles* cert = nullptr,
                           std::vector<const CertFiles*> extraChain = {}) {
  TlsClientOptions options;
  options.cert = cert;
  options.extraChain = std::move(extraChain);
  return options;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string certsJson(const std::vector<const CertFiles*>& certs) {
  std::string json;
  for (const CertFiles* c : certs) {
    json += (json.empty() ? "" : ",") + std::string(R"({"cert":)") + quoted(c->certPath) +
            R"(,"key":)" + quoted(c->keyPath) + "}";
  }
  return "[" + json + "]";
}

std::string pathsJson(const std::vector<std::string>& paths) {
  std::string json;
  for (const auto& p : paths) json += (json.empty() ? "" : ",") + quoted(p);
  return "[" + json + "]";
}

// One tunnel of a configuration: listen and connect members after the
// address and port.
struct TunnelJson {
  int listenPort;
  int connectPort;
  std::string listenExtra;
  std::string connectExtra;
  std::string json() const {
    return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) +
           listenExtra + R"(},"connect":{"address":"127.0.0.1","port":)" +
           std::to_string(connectPort) + connectExtra + "}}";
  }
  std::string name() const {
    return "<127.0.0.1:" + std::to_string(listenPort) +
           " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
  }
};

std::string configJson(const std::vector<TunnelJson>& tunnels, const std::string& top = "") {
  std::string json;
  for (const auto& t : tunnels) json += (json.empty() ? "" : ",") + t.json();
  return "{" + top + R"("tunnels":[)" + json + "]}";
}

// What comes back from "ping" sent by the openssl tool's TLS client with
// `cert` and, after it in the chain, the certificates of `chainFile`. The
// client ends its side a second later, which ends the relay.
std::string sClientPing(int port, const CertFiles& cert, const std::string& chainFile = "") {
  std::string command =
      "(echo ping; sleep 1) | exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      " -cert '" + cert.certPath + "' -key '" + cert.keyPath + "' -quiet -no_ign_eof";
  if (!chainFile.empty()) command += " -cert_chain '" + chainFile + "'";
  RunOptions options;
  options.timeout = 15s;
  return run({"sh", "-c", command}, options).out;
}

// A loopback listener whose connections the test accepts and watches itself.
class WatchedBackend {
 public:
  WatchedBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~WatchedBackend() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  // The next connection made to it, or -1 when none comes within `ms`.
  int acceptWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// True when the peer of `fd` ends the connection (end of stream or reset)
// within `ms`; whatever arrives before that is skipped.
bool endsWithin(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

class TlsTunnels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    ca = new CertFiles(factory->makeCa("ca"));
    otherCa = new CertFiles(factory->makeCa("otherca"));
    server = new CertFiles(
        factory->makeSigned(*ca, "server", "localhost", {"DNS:localhost", "IP:127.0.0.1"}));
    client = new CertFiles(factory->makeSigned(*ca, "client", "client", {}));
    stranger = new CertFiles(factory->makeSelfSigned("stranger", "stranger", {}));
    foreign = new CertFiles(
        factory->makeSigned(*otherCa, "foreign", "localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    for (CertFiles* f : {ca, otherCa, server, client, stranger, foreign}) delete f;
    delete factory;
  }

  // Starts the binary in the foreground on `tunnels`; waits for its
  // listeners by connecting to each, unless `probe` is off (the probe is a
  // client of its own, and costs a backend connection where the dial comes
  // first).
  // `top` goes before the tunnels in the configuration's object, with its
  // comma: members such as a log.
  std::unique_ptr<Process> start(const std::vector<TunnelJson>& tunnels, bool probe = true,
                                 const std::string& top = "") {
    const std::string path = dir_.write("corvex.json", configJson(tunnels, top));
    auto process = std::make_unique<Process>(
        std::vector<std::string>{corvexBinary(), "--foreground", "--mono", "--config", path});
    if (!probe) {
      EXPECT_TRUE(process->waitForErr("SUCCESS: Start successfully.\n", 10s)) << process->err();
      return process;
    }
    for (const auto& t : tunnels) {
      const int fd = connectLoopback(t.listenPort, 10000);
      EXPECT_GE(fd, 0) << "tunnel " << t.name() << " does not listen\n" << process->err();
      if (fd >= 0) ::close(fd);
    }
    return process;
  }

  static std::string serverSide(const std::string& more = "") {
    return R"(,"certs":)" + certsJson({server}) + more;
  }

  static inline CertFactory* factory = nullptr;
  static inline CertFiles *ca, *otherCa, *server, *client, *stranger, *foreign;
  TempDir dir_;
};

TEST_F(TlsTunnels, ClientCertificatePoliciesWithAndWithoutTheCertHook) {
  struct Case {
    std::string clientAuth;
    bool pinned;
    // Accepted: no certificate, signed by the CA, unrelated self-signed.
    std::array<bool, 3> accepted;
  };
  const std::vector<Case> cases = {
      {"no", false, {true, true, true}},         {"no", true, {true, true, true}},
      {"request", false, {true, true, true}},    {"request", true, {false, true, false}},
      {"any", false, {false, true, true}},       {"any", true, {false, true, false}},
      {"optional", false, {true, true, false}},  {"optional", true, {false, true, false}},
      {"required", false, {false, true, false}}, {"required", true, {false, true, false}},
  };
  // ca_pem holds the CA only; the CA-signed client sends the CA after its
  // leaf, which is what the hook finds.
  EchoServer backend;
  std::vector<TunnelJson> tunnels;
  for (const Case& c : cases) {
    tunnels.push_back(
        {freePort(), backend.port(),
         serverSide(R"(,"client-auth":)" + quoted(c.clientAuth) + R"(,"client-verify":)" +
                    quoted(c.pinned ? "cert" : "") + R"(,"ca":)" + pathsJson({ca->certPath})),
         ""});
  }
  auto corvex = start(tunnels);
  const std::array<TlsClientOptions, 3> clients = {tlsClient(), tlsClient(client, {ca}),
                                                   tlsClient(stranger)};
  const char* labels[] = {"no certificate", "CA-signed", "self-signed"};
  for (std::size_t t = 0; t < cases.size(); ++t) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const Exchange got = exchange(tunnels[t].listenPort, "ping", clients[i], 10000);
      EXPECT_EQ(got.received == "ping", cases[t].accepted[i])
          << cases[t].clientAuth << (cases[t].pinned ? " + cert, " : ", ") << labels[i];
    }
  }
  // A rejected handshake ends the relay silently.
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

TEST_F(TlsTunnels, PinnedSelfSignedClientIsAcceptedByTheHookAlone) {
  EchoServer backend;
  const TunnelJson tunnel{freePort(), backend.port(),
                          serverSide(R"(,"client-auth":"request","client-verify":"cert","ca":)" +
                                     pathsJson({stranger->certPath})),
                          ""};
  auto corvex = start({tunnel});
  EXPECT_EQ(exchange(tunnel.listenPort, "ping", tlsClient(stranger)).received, "ping");
  EXPECT_EQ(exchange(tunnel.listenPort, "ping", tlsClient(client)).received, "");
  EXPECT_EQ(exchange(tunnel.listenPort, "ping", tlsClient()).received, "");
}

// Clients made with the openssl tool, as a user would try them.
TEST_F(TlsTunnels, ThePinCountsOnlyCertificatesTheClientStandsBehind) {
  struct Case {
    const char* label;
    std::string clientAuth;
    const CertFiles* pinnedFile;  // the one entry of `ca`
    const CertFiles* cert;
    const CertFiles* chain;  // sent after the certificate, if any
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"forged chain, request", "request", ca, stranger, ca, false},
      {"forged chain, any", "any", ca, stranger, ca, false},
      {"forged chain, optional", "optional", ca, stranger, ca, false},
      {"forged chain, required", "required", ca, stranger, ca, false},
      {"pinned self-signed, request", "request", stranger, stranger, nullptr, true},
      {"CA-signed leaf alone, required", "required", ca, client, nullptr, true},
      {"CA-signed with its CA, request", "request", ca, client, ca, true},
  };
  EchoServer backend;
  std::vector<TunnelJson> tunnels;
  for (const Case& c : cases) {
    tunnels.push_back(
        {freePort(), backend.port(),
         serverSide(R"(,"client-verify":"cert","client-auth":)" + quoted(c.clientAuth) +
                    R"(,"ca":)" + pathsJson({c.pinnedFile->certPath})),
         ""});
  }
  auto corvex = start(tunnels);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string got =
        sClientPing(tunnels[i].listenPort, *c.cert, c.chain ? c.chain->certPath : "");
    EXPECT_EQ(got == "ping\n", c.accepted) << c.label << ": " << got;
  }
}

TEST_F(TlsTunnels, AllFourCombinationsRelayMegabytesBothWays) {
  EchoServer plainBackend;
  TlsEchoServer tlsBackend(*server);
  const std::string tlsConnect = R"(,"tls":true,"ca":)" + pathsJson({ca->certPath});
  const std::vector<TunnelJson> tunnels = {
      {freePort(), plainBackend.port(), "", ""},
      {freePort(), plainBackend.port(), serverSide(), ""},
      {freePort(), tlsBackend.port(), "", tlsConnect},
      {freePort(), tlsBackend.port(), serverSide(), tlsConnect},
  };
  auto corvex = start(tunnels);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  const bool clientTls[] = {false, true, false, true};
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    const Exchange got =
        exchange(tunnels[t].listenPort, data, clientTls[t] ? tlsClient() : plainClient(), 60000);
    EXPECT_TRUE(got.connected);
    EXPECT_EQ(got.received.size(), data.size()) << "tunnel " << t;
    EXPECT_EQ(checksum(got.received), checksum(data)) << "tunnel " << t;
  }
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

// A request of many records answered before the client ends its side: the
// relay must pass on every record it has read ahead, with no end of stream
// to wake it.
TEST_F(TlsTunnels, ARequestOfManyRecordsIsAnsweredWhileTheClientWaits) {
  EchoServer plainBackend;
  TlsEchoServer tlsBackend(*server);
  const std::string tlsConnect = R"(,"tls":true,"ca":)" + pathsJson({ca->certPath});
  const std::vector<TunnelJson> tunnels = {
      {freePort(), plainBackend.port(), serverSide(), ""},
      {freePort(), tlsBackend.port(), "", tlsConnect},
      {freePort(), tlsBackend.port(), serverSide(), tlsConnect},
  };
  auto corvex = start(tunnels);
  const std::string request = randomBytes(7 * 16384 + 99, 7);
  const bool clientTls[] = {true, false, true};
  for (std::size_t t = 0; t < tunnels.size(); ++t) {
    TlsClientOptions options = clientTls[t] ? tlsClient() : plainClient();
    options.holdOpenUntil = request.size();
    const Exchange got = exchange(tunnels[t].listenPort, request, options, 15000);
    EXPECT_EQ(got.received.size(), request.size()) << "tunnel " << t;
    EXPECT_EQ(checksum(got.received), checksum(request)) << "tunnel " << t;
  }
}

// A client that sends as fast as it can until it is told to stop.
struct UploadingClient {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};

  void run(int port) {
    const int fd = connectLoopback(port, 10000);
    if (fd < 0) return;
    const std::string chunk(64 * 1024, 'x');
    while (!stop.load()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::uint64_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    ::close(fd);
  }
};

// Everything the tunnel process does runs on one CPU while busy clients
// upload to a backend that takes all they send: none of them may hold the
// worker, so each gets a share of it and a new client is still served. (A
// relay that read on while its source had more once left others without a
// byte for seconds.)
TEST_F(TlsTunnels, BusyRelaysOnOneCpuLeaveRoomForANewClient) {
  TlsEchoServer tlsBackend(*server);
  tlsBackend.discardInsteadOfEcho();
  const std::string tlsConnect = R"(,"tls":true,"ca":)" + pathsJson({ca->certPath});
  const TunnelJson tunnel{freePort(), tlsBackend.port(), "", tlsConnect};
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the child inherits it
  auto corvex = start({tunnel});
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);

  constexpr int kBusy = 16;
  std::vector<std::unique_ptr<UploadingClient>> busy;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<UploadingClient>());
    threads.emplace_back(
        [client = busy.back().get(), port = tunnel.listenPort] { client->run(port); });
  }
  std::this_thread::sleep_for(2s);
  std::vector<std::uint64_t> before;
  for (const auto& client : busy) before.push_back(client->sent.load());
  std::this_thread::sleep_for(3s);
  std::uint64_t least = UINT64_MAX;
  std::uint64_t total = 0;
  for (int i = 0; i < kBusy; ++i) {
    const std::uint64_t moved = busy[i]->sent.load() - before[i];
    least = std::min(least, moved);
    total += moved;
  }
  const Exchange newcomer = exchange(tunnel.listenPort, "ping", plainClient(), 15000);
  for (const auto& client : busy) client->stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GE(least * 10, total / kBusy)
      << "the slowest client moved " << least << " bytes, the mean " << total / kBusy;
  EXPECT_TRUE(newcomer.connected);
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

// The four kinds of tunnel, each to a backend that sends a stream of its
// own while it reads: plain->plain, TLS->plain, plain->TLS, TLS->TLS.
// Every tunnel has a backend of its own, so that the exchanges a backend
// finished are those of its tunnel's runs.
struct BothWaysTunnels {
  std::vector<std::unique_ptr<StreamingServer>> backends;
  std::vector<TunnelJson> tunnels;
  static constexpr bool clientTls[] = {false, true, false, true};

  BothWaysTunnels(const std::string& reply, const std::string& listenTls,
                  const std::string& connectTls, const CertFiles* backendCert,
                  bool closeAfterReply = false) {
    for (std::size_t kind = 0; kind < 4; ++kind) {
      const bool tlsBackend = kind >= 2;
      backends.push_back(std::make_unique<StreamingServer>(
          reply, tlsBackend ? backendCert : nullptr, closeAfterReply));
      tunnels.push_back({freePort(), backends.back()->port(), clientTls[kind] ? listenTls : "",
                         tlsBackend ? connectTls : ""});
    }
  }
  // What the backend of `kind` got in its run `run` (counted from 0).
  std::vector<Received> backendRuns(std::size_t kind, int run) {
    return backends[kind]->completed(static_cast<std::size_t>(run) + 1, 10s);
  }
};

// Runs of a repeated exchange: each run moves tens of megabytes through the
// tunnel, which sanitizer builds make many times slower; they check every
// path with fewer repetitions.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBulkRuns = 2;
#else
constexpr int kBulkRuns = 10;
#endif

// Checks one scripted run against what both ends sent.
void expectBothWaysIntact(const ScriptResult& got, std::size_t steps, const std::string& reply,
                          const std::vector<Received>& atBackend, int run,
                          const std::string& upload) {
  EXPECT_TRUE(got.connected);
  EXPECT_EQ(got.stepsDone, steps) << "the client stalled with " << got.received.size()
                                  << " bytes received";
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.received.size(), reply.size());
  EXPECT_EQ(checksum(got.received), checksum(reply));
  ASSERT_EQ(atBackend.size(), static_cast<std::size_t>(run) + 1) << "the backend's exchange";
  EXPECT_EQ(atBackend.back().bytes, upload.size());
  EXPECT_EQ(atBackend.back().checksum, checksum(upload));
}

// A client that writes everything before it reads a byte, while its backend
// sends as much at once: the relay may stop reading a side only because the
// other side cannot take more, never because its own writes to that side
// wait. (A TLS stream that flushed its output before waiting to read once
// stopped reading a client that was itself blocked in its write.)
TEST_F(TlsTunnels, ClientsThatWriteBeforeReadingWhileTheBackendSendsAtOnce) {
  constexpr std::size_t kBytes = 32 * 1024 * 1024;
  const std::string upload = randomBytes(kBytes, 11);
  const std::string reply = randomBytes(kBytes, 12);
  BothWaysTunnels both(reply, serverSide(), R"(,"tls":true,"ca":)" + pathsJson({ca->certPath}),
                       server);
  auto corvex = start(both.tunnels);
  const std::vector<ScriptStep> steps = {{ScriptStep::Write, kBytes}, {ScriptStep::Read, kBytes}};
  for (std::size_t kind = 0; kind < both.tunnels.size(); ++kind) {
    for (int run = 0; run < kBulkRuns; ++run) {
      SCOPED_TRACE("tunnel kind " + std::to_string(kind) + ", run " + std::to_string(run));
      const ScriptResult got = runScript(both.tunnels[kind].listenPort,
                                         BothWaysTunnels::clientTls[kind], upload, steps, 60000);
      expectBothWaysIntact(got, steps.size(), reply, both.backendRuns(kind, run), run, upload);
      if (HasFailure()) return;
    }
  }
}

// A client that alternates large writes and large reads of random sizes.
TEST_F(TlsTunnels, AlternatingLargeWritesAndReadsArriveIntactBothWays) {
  constexpr std::size_t kBytes = 16 * 1024 * 1024;
  const std::string upload = randomBytes(kBytes, 21);
  const std::string reply = randomBytes(kBytes, 22);
  BothWaysTunnels both(reply, serverSide(), R"(,"tls":true,"ca":)" + pathsJson({ca->certPath}),
                       server);
  auto corvex = start(both.tunnels);
  std::mt19937 engine(23);
  std::uniform_int_distribution<std::size_t> size(1, 3 * 1024 * 1024);
  for (std::size_t kind = 0; kind < both.tunnels.size(); ++kind) {
    for (int run = 0; run < std::min(3, kBulkRuns); ++run) {
      SCOPED_TRACE("tunnel kind " + std::to_string(kind) + ", run " + std::to_string(run));
      // Reads never ask for more than the backend sends; the rest is read
      // after the client has ended its side.
      std::vector<ScriptStep> steps;
      for (std::size_t written = 0, read = 0; written < kBytes;) {
        const std::size_t w = std::min(size(engine), kBytes - written);
        const std::size_t r = std::min(size(engine), kBytes - read);
        steps.push_back({ScriptStep::Write, w});
        if (r > 0) steps.push_back({ScriptStep::Read, r});
        written += w;
        read += r;
      }
      const ScriptResult got = runScript(both.tunnels[kind].listenPort,
                                         BothWaysTunnels::clientTls[kind], upload, steps, 60000);
      expectBothWaysIntact(got, steps.size(), reply, both.backendRuns(kind, run), run, upload);
      if (HasFailure()) return;
    }
  }
}

// A backend that answers and closes while its client is still uploading:
// the rest of the upload is taken in and thrown away, and the client reads
// the whole answer and its end. (Closing the client at once, with its upload
// still arriving, answered it with a reset: the upload failed, and the
// answer could be destroyed on its way.)
TEST_F(TlsTunnels, ABackendThatAnswersAndClosesDuringAnUploadLosesTheClientNothing) {
  constexpr std::size_t kUpload = 32 * 1024 * 1024;
  const std::string upload = randomBytes(kUpload, 31);
  const std::string reply = randomBytes(128 * 1024, 32);
  BothWaysTunnels both(reply, serverSide(), R"(,"tls":true,"ca":)" + pathsJson({ca->certPath}),
                       server, true);
  // No probe: these backends would count it as an exchange.
  auto corvex = start(both.tunnels, false);
  const std::vector<ScriptStep> steps = {{ScriptStep::Write, kUpload},
                                         {ScriptStep::Read, reply.size()}};
  for (std::size_t kind = 0; kind < both.tunnels.size(); ++kind) {
    for (int run = 0; run < std::min(3, kBulkRuns); ++run) {
      SCOPED_TRACE("tunnel kind " + std::to_string(kind) + ", run " + std::to_string(run));
      const ScriptResult got = runScript(both.tunnels[kind].listenPort,
                                         BothWaysTunnels::clientTls[kind], upload, steps, 60000);
      EXPECT_TRUE(got.connected);
      EXPECT_EQ(got.stepsDone, steps.size()) << "received " << got.received.size();
      EXPECT_TRUE(got.ended);
      EXPECT_EQ(got.received.size(), reply.size());
      EXPECT_EQ(checksum(got.received), checksum(reply));
      EXPECT_EQ(both.backendRuns(kind, run).size(), static_cast<std::size_t>(run) + 1);
      if (HasFailure()) return;
    }
  }
}

// The same with curl as the client, plain and over TLS: an upload that the
// backend answers early ("413") and closes on. curl reads the whole answer
// and ends without an error; a reset would have it fail with "Connection
// reset by peer" or a send failure.
TEST_F(TlsTunnels, CurlGetsTheEarlyAnswerOfABackendThatClosesDuringItsUpload) {
  const std::string answer =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
      "too large";
  StreamingServer backend(answer, nullptr, true);
  const TunnelJson plain{freePort(), backend.port(), "", ""};
  const TunnelJson tls{freePort(), backend.port(), serverSide(), ""};
  auto corvex = start({plain, tls}, false);
  const std::string body = dir_.write("upload.bin", randomBytes(32 * 1024 * 1024, 41));
  for (const TunnelJson* tunnel : {&plain, &tls}) {
    const bool overTls = tunnel == &tls;
    SCOPED_TRACE(overTls ? "https" : "http");
    const std::string url = std::string(overTls ? "https" : "http") +
                            "://localhost:" + std::to_string(tunnel->listenPort) + "/upload";
    RunOptions options;
    options.timeout = 30s;
    // No "Expect: 100-continue": the body follows the head at once.
    const RunResult curl =
        run({"curl", "-sS", "--max-time", "20", "--cacert", ca->certPath, "--resolve",
             "localhost:" + std::to_string(tunnel->listenPort) + ":127.0.0.1", "-H",
             "Expect:", "--data-binary", "@" + body, "-w", " %{http_code}", url},
            options);
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.out, "too large 413") << curl.err;
  }
}

// A plain backend that tells how its one connection ended: "eof", "reset",
// or "none" when nothing came within 20 seconds. With `sending` it sends
// all the time while it reads, so that its peer's writes are busy when the
// end comes; a failed send then tells of a reset as a failed read does.
class EndWatcher {
 public:
  explicit EndWatcher(bool sending = false) : sending_(sending) {
    listenFd_ = listenOnLoopback(port_, "end watcher");
    thread_ = std::thread([this] { watch(); });
  }
  ~EndWatcher() {
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  std::size_t received() const { return received_.load(); }
  std::string end() {
    thread_.join();
    thread_ = std::thread([] {});
    return end_;
  }

 private:
  void watch() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    char buf[4096];
    const std::string chunk(16 * 1024, 'b');
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      pollfd q{fd, static_cast<short>(POLLIN | (sending_ ? POLLOUT : 0)), 0};
      if (::poll(&q, 1, 1000) < 0) break;
      if ((q.revents & POLLOUT) != 0 && (q.revents & POLLIN) == 0) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          end_ = errno == ECONNRESET || errno == EPIPE ? "reset" : "error";
          break;
        }
        continue;
      }
      if ((q.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
      end_ = n == 0 ? "eof" : (errno == ECONNRESET ? "reset" : "error");
      break;
    }
    ::close(fd);
  }
  const bool sending_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::string end_ = "none";
  std::thread thread_;
};

// A client that breaks off with a reset: its backend learns it the same
// way, not as an orderly end of stream, also while the relay is busy
// writing the backend's bytes to it (the failed write meets the reset
// first); the log names the client as the side that failed.
TEST_F(TlsTunnels, AClientResetReachesTheBackendAsAReset) {
  for (const bool backendSending : {false, true}) {
    for (const bool tlsClient : {false, true}) {
      SCOPED_TRACE(std::string(tlsClient ? "TLS client" : "plain client") +
                   (backendSending ? ", backend sending" : ", backend silent"));
      EndWatcher backend(backendSending);
      const TunnelJson tunnel{freePort(), backend.port(), tlsClient ? serverSide() : "", ""};
      // No probe: it would be the backend's one connection.
      const std::string log = dir_.file("corvex-" + std::to_string(tunnel.listenPort) + ".log");
      auto corvex = start({tunnel}, false, R"("log":")" + log + R"(",)");
      Conn client;
      client.fd = connectLoopback(tunnel.listenPort, 10000);
      ASSERT_GE(client.fd, 0);
      const auto deadline = Clock::now() + 20s;
      if (tlsClient) {
        ASSERT_TRUE(clientHandshake(client, deadline));
        ASSERT_EQ(SSL_write(client.ssl, "hello", 5), 5);
      } else {
        ASSERT_EQ(::send(client.fd, "hello", 5, 0), 5);
      }
      while (backend.received() < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(backend.received(), 5u);
      // Until the backend's bytes pile up at the client: the relay is
      // writing to it.
      int waiting = 0;
      while (backendSending && waiting < 64 * 1024 && Clock::now() < deadline) {
        ::ioctl(client.fd, FIONREAD, &waiting);
        std::this_thread::sleep_for(10ms);
      }
      const linger reset{1, 0};
      ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(client.fd);
      client.fd = -1;
      EXPECT_EQ(backend.end(), "reset");
      ASSERT_TRUE(waitForLine(log, "\"event\":\"closed\"")) << readFile(log);
      for (const auto& line : logLines(log)) {
        if (line["event"] == "closed") {
          EXPECT_STREQ(line["end"].GetString(), "client-error");
        }
      }
    }
  }
}

TEST_F(TlsTunnels, ConnectSideVerification) {
  TlsEchoServer good(*server);
  TlsEchoServer untrusted(*foreign);
  const std::string trustCa = R"(,"tls":true,"ca":)" + pathsJson({ca->certPath});
  struct Case {
    const char* label;
    int backendPort;
    std::string connect;
    std::string error;  // empty: relays
  };
  const std::vector<Case> cases = {
      {"CA verification by address", good.port(), trustCa, ""},
      {"CA verification by name", good.port(), trustCa + R"(,"server-name":"localhost")", ""},
      {"unknown CA", untrusted.port(), trustCa, "unable to get local issuer certificate"},
      {"skip", untrusted.port(), R"(,"tls":true,"server-verify":"skip","server-name":"x.test")",
       ""},
      {"name mismatch", good.port(), trustCa + R"(,"server-name":"elsewhere.test")",
       "hostname mismatch"},
      {"cert hook, the CA reached by verification counts", good.port(),
       trustCa + R"(,"server-verify":"cert")", ""},
      {"cert hook with the backend's certificate", good.port(),
       R"(,"tls":true,"server-verify":"cert","ca":)" + pathsJson({ca->certPath, server->certPath}),
       ""},
      {"the backend's own CA-issued certificate as the only CA", good.port(),
       R"(,"tls":true,"ca":)" + pathsJson({server->certPath}), ""},
      {"the same, pinned", good.port(),
       R"(,"tls":true,"server-verify":"cert","ca":)" + pathsJson({server->certPath}), ""},
      {"another backend's certificate as the only CA", untrusted.port(),
       R"(,"tls":true,"ca":)" + pathsJson({server->certPath}),
       "unable to get local issuer certificate"},
  };
  std::vector<TunnelJson> tunnels;
  for (const Case& c : cases) tunnels.push_back({freePort(), c.backendPort, "", c.connect});
  auto corvex = start(tunnels);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Exchange got = exchange(tunnels[i].listenPort, "ping", plainClient());
    if (cases[i].error.empty()) {
      EXPECT_EQ(got.received, "ping");
      continue;
    }
    EXPECT_EQ(got.received, "");
    const std::string warning =
        "WARNING: Failed to dial to backend server: " + tunnels[i].name() + ".\n         Error: ";
    EXPECT_TRUE(corvex->waitForErr(warning, 5s)) << corvex->err();
    EXPECT_TRUE(corvex->waitForErr(cases[i].error, 5s)) << corvex->err();
  }
}

TEST_F(TlsTunnels, ClientCertificatesForABackendThatRequiresThem) {
  TlsEchoServer backend(*server, ca->certPath);
  const std::string connect = R"(,"tls":true,"ca":)" + pathsJson({ca->certPath});
  const TunnelJson withCert{freePort(), backend.port(), "",
                            connect + R"(,"certs":)" + certsJson({client})};
  const TunnelJson withoutCert{freePort(), backend.port(), "", connect};
  auto corvex = start({withCert, withoutCert});
  EXPECT_EQ(exchange(withCert.listenPort, "ping", plainClient()).received, "ping");
  // Under TLS 1.3 the backend refuses the missing certificate only after
  // the dial has succeeded, so the relay just ends.
  EXPECT_EQ(exchange(withoutCert.listenPort, "ping", plainClient()).received, "");
}

TEST_F(TlsTunnels, DialTimeoutBoundsTheHandshake) {
  // A listener that is never accepted from: the kernel completes TCP, and
  // no TLS answer ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const TunnelJson tunnel{freePort(), ntohs(addr.sin_port), "",
                          R"(,"tls":true,"timeout":1,"server-verify":"skip")"};
  auto corvex = start({tunnel});
  const Exchange got = exchange(tunnel.listenPort, "ping", plainClient(), 15000);
  EXPECT_EQ(got.received, "");
  EXPECT_TRUE(corvex->waitForErr("Failed to dial to backend server: " + tunnel.name() +
                                     ".\n         Error: dial tcp 127.0.0.1:" +
                                     std::to_string(ntohs(addr.sin_port)) + ": i/o timeout.",
                                 5s))
      << corvex->err();
  ::close(silent);
}

TEST_F(TlsTunnels, HandshakeTimeoutClosesASilentClientAndItsBackend) {
  const std::vector<std::pair<const char*, std::string>> clients = {
      {"sends nothing", ""},
      {"sends half a ClientHello", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00", 8)},
  };
  WatchedBackend backend;
  const TunnelJson tunnel{freePort(), backend.port(), serverSide(R"(,"handshake-timeout":1)"), ""};
  auto corvex = start({tunnel}, false);
  for (const auto& [label, bytes] : clients) {
    SCOPED_TRACE(label);
    const int client = connectLoopback(tunnel.listenPort, 10000);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, bytes));
    const int dialled = backend.acceptWithin(10000);  // the dial still comes first
    ASSERT_GE(dialled, 0);
    EXPECT_TRUE(endsWithin(client, 10000));
    EXPECT_TRUE(endsWithin(dialled, 10000));
    ::close(client);
  }
  // A client that does finish in time is relayed as ever.
  EchoServer echo;
  const TunnelJson relayed{freePort(), echo.port(), serverSide(R"(,"handshake-timeout":1)"), ""};
  auto other = start({relayed});
  EXPECT_EQ(exchange(relayed.listenPort, "ping", tlsClient()).received, "ping");
}

TEST_F(TlsTunnels, HandshakeFirstDialsOnlyForClientsThatFinishTheirs) {
  EchoServer first;
  EchoServer dialFirst;
  const TunnelJson withKey{freePort(), first.port(), serverSide(R"(,"handshake-first":true)"), ""};
  const TunnelJson withoutKey{freePort(), dialFirst.port(), serverSide(), ""};
  const TunnelJson noBackend{freePort(), freePort(), serverSide(R"(,"handshake-first":true)"), ""};
  auto corvex = start({withKey, withoutKey, noBackend}, false);
  for (const TunnelJson* t : {&withKey, &withoutKey}) {
    // A client that never finishes, then one that does.
    const int stalled = connectLoopback(t->listenPort, 10000);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(sendAll(stalled, std::string("\x16\x03\x01\x00\xc8", 5)));
    EXPECT_EQ(exchange(t->listenPort, "ping", tlsClient()).received, "ping");
    ::close(stalled);
  }
  EXPECT_EQ(first.accepted(), 1);
  // Without the key the stalled client got its backend connection as well.
  for (int i = 0; i < 100 && dialFirst.accepted() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dialFirst.accepted(), 2);

  // A failed dial ends a finished handshake in TLS terms: close_notify, then FIN.
  const Exchange refused = exchange(noBackend.listenPort, "", tlsClient());
  EXPECT_TRUE(refused.connected);
  EXPECT_TRUE(refused.closeNotify);
  EXPECT_TRUE(corvex->waitForErr("WARNING: Failed to dial to backend server: " + noBackend.name() +
                                     ".\n         Error: dial tcp 127.0.0.1:",
                                 5s))
      << corvex->err();
}

TEST_F(TlsTunnels, NegativeHandshakeTimeoutIsNoLimitAndPlainListenersIgnoreBoth) {
  EchoServer backend;
  const std::string keys = R"(,"handshake-timeout":-1,"handshake-first":true)";
  const TunnelJson tls{freePort(), backend.port(), serverSide(keys), ""};
  const TunnelJson plain{freePort(), backend.port(), keys, ""};
  auto corvex = start({tls, plain});
  EXPECT_EQ(exchange(tls.listenPort, "ping", tlsClient()).received, "ping");
  EXPECT_EQ(exchange(plain.listenPort, "ping", plainClient()).received, "ping");
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

TEST_F(TlsTunnels, InvalidCustomSettingsEndTheProgram) {
  EchoServer backend;
  struct Case {
    TunnelJson tunnel;
    std::string message;
  };
  const int port = freePort();
  const std::vector<Case> cases = {
      {{port, backend.port(), serverSide(R"(,"custom":"minVersion: tls9")"), ""},
       "ABORTED: Tunnel <127.0.0.1:" + std::to_string(port) +
           " -> 127.0.0.1:" + std::to_string(backend.port()) +
           "> listen settings is invalid.\n         Error: Invalid custom setting: "
           "\"minVersion: tls9\".\n"},
      {{port, backend.port(), "", R"(,"tls":true,"custom":"foo: bar")"},
       "ABORTED: Tunnel <127.0.0.1:" + std::to_string(port) +
           " -> 127.0.0.1:" + std::to_string(backend.port()) +
           "> connect settings is invalid.\n         Error: Unknown custom setting: \"foo\".\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.write("corvex.json", configJson({c.tunnel}));
    const RunResult r = runCorvex({"--foreground", "--mono", "--config", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
  }
}

// The daemon child reads PEM texts straight from its configuration, so a
// broken certificate reaches the tunnel itself.
TEST_F(TlsTunnels, ListenerWithoutAnyLoadableCertificateFailsToStart) {
  const int port = freePort();
  const std::string json = R"({"tunnels":[{"listen":{"address":"127.0.0.1","port":)" +
                           std::to_string(port) +
                           R"(,"certs":[{"cert":"a.crt","cert_pem":"junk","key_pem":"junk"},)"
                           R"({"cert":"b.crt","cert_pem":"","key_pem":""}]},)"
                           R"("connect":{"address":"127.0.0.1","port":1}}]})";
  const std::string path = dir_.write("child.json", json);
  const RunResult r = runCorvex({"--daemon", "--mono", "--config", path});
  EXPECT_EQ(r.status, 4);
  const std::vector<std::string> expected = {
      "WARNING: Failed to load server certificate: a.crt.\n         Error: ",
      "WARNING: Failed to load server certificate: b.crt.\n         Error: ",
      "WARNING: Failed to start tunnel: <127.0.0.1:" + std::to_string(port) +
          " -> 127.0.0.1:1>.\n         Error: no server certificate could be loaded.\n",
      "ABORTED: No tunnels were activated.\n",
  };
  std::size_t at = 0;
  for (const auto& part : expected) {
    const std::size_t found = r.err.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << r.err;
    at = found + part.size();
  }
}

}  // namespace
}  // namespace corvex::test
