// Running for months: certificate reload on SIGHUP, graceful drain, the relay
// limit and the idle time, driven through the binary.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// One plain-to-backend tunnel with extra listen members, and top-level extras.
std::string configJson(int listenPort, int connectPort, const std::string& listenExtra,
                       const std::string& topExtra = "") {
  // Both extras are pasted in as raw text, so each must be empty or begin with a comma.
  // `listenExtra` lands right behind the port number, still inside the listen object; `topExtra`
  // lands behind the bracket that closes the tunnels array. With port 4000 and
  // R"(,"idle-timeout":1)" the result reads "port":4000,"idle-timeout":1}.
  return R"({"tunnels":[{"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) +
         listenExtra + R"(},"connect":{"address":"127.0.0.1","port":)" +
         std::to_string(connectPort) + "}}]" + topExtra + "}";
}

// Starts the binary in the foreground on `config`; waits for its listener.
std::unique_ptr<Process> startCorvex(const TempDir& dir, const std::string& config,
                                     int listenPort) {
  const std::string path = dir.write("corvex.json", config);
  auto process = std::make_unique<Process>(
      std::vector<std::string>{corvexBinary(), "--foreground", "--mono", "--config", path});
  // This probe is a real client of the tunnel, so it costs one backend connection that tests with
  // counts must include. A failed probe is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value; the caller gets the process either way.
  const int fd = connectLoopback(listenPort, 10000);
  EXPECT_GE(fd, 0) << "no listener\n" << process->err();
  if (fd >= 0) ::close(fd);
  return process;
}

// True when `fd` has data or its end within `timeout`.
bool readable(int fd, std::chrono::milliseconds timeout) {
  // poll() also reports a hang-up or an error as one ready descriptor, which is how the end of a
  // connection counts as readable. A timeout (0) and a failed poll (-1) both give false.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Sends `text` and reads the same number of bytes back; "" on failure.
std::string roundTrip(int fd, const std::string& text) {
  if (!sendAll(fd, text)) return "";
  std::string got;
  char buffer[256];
  // The echo may come back in several pieces, so reading goes on until the sizes match. The five
  // seconds apply to each wait, not to the whole exchange. A stall or an early end leaves the loop
  // with what has come so far, and the caller's comparison with the sent text then fails.
  while (got.size() < text.size() && readable(fd, 5000ms)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer ends the connection (end of stream or reset) within `timeout`.
bool endsWithin(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the deadline be checked between them. Data that still
    // arrives is read and dropped; only a result of 0 (end of stream) or -1 (such as a reset)
    // counts as the end.
    if (!readable(fd, 100ms)) continue;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// A TLS client connection that stays open across a reload, and tells the
// common name of the certificate the server presented.
class TlsConnection {
 public:
  // No verification is switched on, and an OpenSSL client does not demand it by default, so the
  // handshake succeeds with the self-signed certificates of the reload test. What was presented is
  // compared afterwards through peerName().
  explicit TlsConnection(int port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = connectLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // SSL_connect() is skipped when the TCP connection failed. The other methods check this flag
    // first, so they never work on a session that was not set up.
    handshakeDone_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd() leaves the descriptor with the caller, so freeing the session does not close it
  // and it needs its own close().
  ~TlsConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would free the same session and context, and close the same descriptor, a second time.
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  std::string peerName() const {
    // The bracketed texts cannot be mistaken for a name the tests expect, so a failed handshake
    // shows up in the comparison's own message.
    if (!handshakeDone_) return "<no handshake>";
    // The get1 form hands over a reference, which the X509_free() below gives back. The name
    // buffer starts zeroed, so a subject without a common name yields an empty string.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return "<no certificate>";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }

  std::string roundTrip(const std::string& text) {
    if (!handshakeDone_ || SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) {
      return "";
    }
    std::string got;
    char buffer[256];
    // SSL_pending() must be asked before the socket: one record can hold more than one SSL_read()
    // takes, and the rest then sits decrypted inside the session. The socket would look silent,
    // and poll() alone would wait five seconds and give up.
    while (got.size() < text.size() && (SSL_pending(ssl_) > 0 || readable(fd_, 5000ms))) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshakeDone_ = false;
};

// googletest builds a new fixture object for each test, so tests do not share a directory. A
// process held in a local variable of the test body is destroyed before `dir_` is.
class LongRun : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LongRun, HangUpReloadsCertificatesForNewClientsOnly) {
  CertFactory factory;
  const CertFiles first = factory.makeSelfSigned("first", "first", {"IP:127.0.0.1"});
  const CertFiles second = factory.makeSelfSigned("second", "second", {"IP:127.0.0.1"});
  const std::string certPath = dir_.write("server.crt", first.certPem());
  const std::string keyPath = dir_.write("server.key", first.keyPem());
  EchoServer backend;
  const int port = freePort();
  // The configuration names the files relatively, while the warnings expected below carry the
  // paths that `dir_.write` returned. The test therefore also depends on how the binary resolves
  // relative names.
  auto corvex = startCorvex(
      dir_,
      configJson(port, backend.port(), R"(,"certs":[{"cert":"server.crt","key":"server.key"}])"),
      port);
  const std::string name = loopbackTunnelName(port, backend.port());

  // This session is opened before the files change and is kept to the end of the test, so it can
  // show that a reload leaves established sessions alone.
  TlsConnection before(port);
  EXPECT_EQ(before.peerName(), "first");
  EXPECT_EQ(before.roundTrip("one"), "one");

  // Both files are replaced before the signal; a reload between the two writes would meet a
  // certificate and a key that do not belong together.
  dir_.write("server.crt", second.certPem());
  dir_.write("server.key", second.keyPem());
  corvex->signal(SIGHUP);
  const std::string reloaded = "SUCCESS: Reloaded certificates of tunnel " + name + ".\n";
  // The message marks the point from which new handshakes must get the new certificate. Connecting
  // without waiting for it could still meet the old one.
  ASSERT_TRUE(corvex->waitForErr(reloaded, 10s)) << corvex->err();
  TlsConnection after(port);
  EXPECT_EQ(after.peerName(), "second");
  EXPECT_EQ(after.roundTrip("two"), "two");
  EXPECT_EQ(before.roundTrip("still"), "still");  // the old session goes on

  // A broken replacement: the key no longer matches; the tunnel keeps what it has.
  dir_.write("server.key", first.keyPem());
  corvex->signal(SIGHUP);
  const std::string kept =
      "WARNING: Failed to reload certificates of tunnel " + name + "; it keeps the current ones.\n";
  ASSERT_TRUE(corvex->waitForErr(kept, 10s)) << corvex->err();
  // The cause is looked up once, without waiting, so it has to be on stderr before the "keeps the
  // current ones" line that was just awaited.
  EXPECT_NE(corvex->err().find("WARNING: Failed to load server certificate: " + certPath +
                               ".\n         Error: private key does not match public key.\n"),
            std::string::npos)
      << corvex->err();
  TlsConnection afterFailure(port);
  EXPECT_EQ(afterFailure.peerName(), "second");
  EXPECT_EQ(afterFailure.roundTrip("three"), "three");

  // A missing file fails the same way; the process lives on.
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  corvex->signal(SIGHUP);
  ASSERT_TRUE(
      corvex->waitForErr("WARNING: Failed to read server private key file: " + keyPath, 10s))
      << corvex->err();
  EXPECT_TRUE(corvex->running());
  EXPECT_EQ(TlsConnection(port).peerName(), "second");
}

TEST_F(LongRun, DrainLetsALiveRelayFinishThenEndsWithStatusZero) {
  EchoServer backend;
  const int port = freePort();
  auto corvex =
      startCorvex(dir_, configJson(port, backend.port(), "", R"(,"drain-timeout":30)"), port);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(roundTrip(fd, "start"), "start");

  corvex->signal(SIGTERM);
  // The listener closes at once; the live relay keeps going for two seconds.
  std::string sent;
  std::string received;
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // The loop counter is the seed, so the chunks are meant to differ and a lost, repeated or
    // swapped one shows in the final comparison. With 50 ms pauses, two seconds allow at most
    // about 40 chunks, or 160 KiB.
    const std::string chunk = randomBytes(4096, static_cast<unsigned>(i));
    sent += chunk;
    received += roundTrip(fd, chunk);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connectLoopback(port, 200), -1) << "the listener is still open";
  EXPECT_TRUE(corvex->running());
  ::shutdown(fd, SHUT_WR);
  // The half-close tells the echo server that nothing more comes, while the return direction stays
  // open. Reading to the end collects anything the timed round trips left behind.
  received += readAll(fd, 5000);
  ::close(fd);
  EXPECT_EQ(received.size(), sent.size());
  // The comparison is wrapped in EXPECT_TRUE so that a failure does not print the binary data; the
  // size check before it tells how much is missing.
  EXPECT_TRUE(received == sent) << "relayed bytes differ";

  // Ten seconds is well below the drain time of 30, so passing shows that the process ends with
  // its last relay instead of sitting out the drain time.
  const std::optional<int> status = corvex->wait(10s);
  ASSERT_TRUE(status) << corvex->err();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(corvex->err().find("WARNING"), std::string::npos) << corvex->err();
}

// A balancer must see a draining instance as down while its relays finish;
// then a second signal ends it at once.
TEST_F(LongRun, ADrainShowsInTheHealthCheckAndASecondSignalEndsIt) {
  EchoServer backend;
  const int port = freePort();
  const int metrics = freePort();
  // The drain time of 600 seconds is far beyond the waits below, so an exit within them can only
  // come from the second signal.
  auto corvex = startCorvex(
      dir_,
      configJson(port, backend.port(), "",
                 R"(,"drain-timeout":600,"metrics":"127.0.0.1:)" + std::to_string(metrics) + "\""),
      port);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(roundTrip(fd, "hold"), "hold");
  EXPECT_EQ(httpRequest(metrics, "HEAD /healthz HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  corvex->signal(SIGTERM);
  // An empty result means the process is still running after 300 ms. The wait also gives the first
  // signal time to take effect before the health check is asked.
  ASSERT_TRUE(!corvex->wait(300ms)) << "ended although a relay is live";
  EXPECT_EQ(httpRequest(metrics, "GET /healthz HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\ndraining\n");
  // The leading line break pins the match to the start of a line, so the text cannot match in the
  // middle of a longer one.
  EXPECT_NE(httpRequest(metrics, "GET /metrics HTTP/1.1\r\n\r\n").find("\ncorvex_draining 1\n"),
            std::string::npos);
  corvex->signal(SIGINT);
  const std::optional<int> status = corvex->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(endsWithin(fd, 5s));
  ::close(fd);
}

TEST_F(LongRun, RelayThatOutlivesTheDrainTimeIsClosed) {
  EchoServer backend;
  const int port = freePort();
  auto corvex = startCorvex(
      dir_, configJson(port, backend.port(), "", R"(,"drain-timeout":1,"log":"corvex.log")"), port);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(roundTrip(fd, "hold"), "hold");
  corvex->signal(SIGTERM);
  // The client neither sends nor closes after the signal, so only the one-second drain time can
  // end the relay.
  const std::optional<int> status = corvex->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(endsWithin(fd, 5s));
  ::close(fd);
  // The whole of stderr is compared, so an additional message would fail the test too. The count
  // of 1 is the held relay; the start-up probe was closed earlier and must not be included.
  EXPECT_EQ(corvex->err(),
            "SUCCESS: Start successfully.\nWARNING: Drain time is over: 1 relays closed.\n");
  // The relay the drain stopped has its line, like every other.
  std::ifstream logFile(dir_.file("corvex.log"));
  const std::string log((std::istreambuf_iterator<char>(logFile)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(R"("event":"closed")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("end":"shutdown")"), std::string::npos) << log;
}

// A relay the drain stops while both its peers are still sending, neither
// reading: each gets the end of stream after what was on its way, not a
// reset, and what it still sends is taken in until it closes. (Closing at
// once, with the client's bytes unread, answered them with a reset.)
TEST_F(LongRun, ARelayTheDrainStopsEndsItsClientWithoutAReset) {
  EchoServer backend;
  const int port = freePort();
  auto corvex = startCorvex(
      dir_, configJson(port, backend.port(), "", R"(,"drain-timeout":1,"log":"corvex.log")"), port);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(roundTrip(fd, "hold"), "hold");
  // Fill every buffer on the way: the backend echoes into a client that does
  // not read, until neither takes more.
  const std::string chunk(64 * 1024, 'u');
  std::size_t sent = 0;
  for (int stalls = 0; stalls < 20 && sent < (256u << 20);) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stalls = 0;
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) == 0) ++stalls;
  }
  corvex->signal(SIGTERM);
  // Only once the drain time is over and the relay stopped does the client
  // read all that comes, to its end.
  ASSERT_TRUE(corvex->waitForErr("Drain time is over", 10s)) << corvex->err();
  std::size_t received = 0;
  ssize_t last = 1;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (last > 0 && std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, 100ms)) continue;
    last = ::recv(fd, buffer, sizeof buffer, 0);
    if (last > 0) received += static_cast<std::size_t>(last);
  }
  const int readError = errno;
  ::close(fd);
  EXPECT_EQ(last, 0) << (last < 0 ? std::strerror(readError) : "no end within 15 s");
  EXPECT_GT(received, 4u);
  EXPECT_LE(received, sent + 4);
  const std::optional<int> status = corvex->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::ifstream logFile(dir_.file("corvex.log"));
  const std::string log((std::istreambuf_iterator<char>(logFile)),
                        std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(R"("end":"shutdown")"), std::string::npos) << log;
}

TEST_F(LongRun, WithoutDrainTimeTerminationEndsAtOnce) {
  EchoServer backend;
  const int port = freePort();
  auto corvex = startCorvex(dir_, configJson(port, backend.port(), ""), port);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(roundTrip(fd, "hold"), "hold");
  // No drain-timeout is configured and the client keeps its connection open across the wait, so
  // the process can only exit by giving up a live relay.
  corvex->signal(SIGTERM);
  const std::optional<int> status = corvex->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  ::close(fd);
}

TEST_F(LongRun, AtTheRelayLimitTheNextClientWaitsUntilOneLeaves) {
  EchoServer backend;
  const int port = freePort();
  auto corvex =
      startCorvex(dir_, configJson(port, backend.port(), R"(,"max-connections":2)"), port);
  // The start-up probe's relay must be over before the count matters.
  std::this_thread::sleep_for(500ms);
  const int first = connectLoopback(port);
  const int second = connectLoopback(port);
  // A completed round trip proves that a client is being relayed and not just queued by the
  // kernel. Both places must be taken before the third client connects.
  ASSERT_EQ(roundTrip(first, "1"), "1");
  ASSERT_EQ(roundTrip(second, "2"), "2");

  const int third = connectLoopback(port);  // waits in the listen backlog
  ASSERT_GE(third, 0);
  // The kernel completes the connection and buffers the byte on its own, so neither success here
  // says that the tunnel has accepted the client.
  ASSERT_TRUE(sendAll(third, "3"));
  EXPECT_FALSE(readable(third, 500ms)) << "served beyond the limit";
  EXPECT_EQ(backend.accepted(), 3);  // the probe and the first two

  ::close(first);
  // Closing the first client frees a place. The byte sent before is answered without being sent
  // again, so the waiting client was delayed, not dropped.
  ASSERT_TRUE(readable(third, 5000ms));
  char back = 0;
  EXPECT_EQ(::recv(third, &back, 1, 0), 1);
  EXPECT_EQ(back, '3');
  EXPECT_EQ(roundTrip(second, "still"), "still");
  ::close(second);
  ::close(third);
  EXPECT_EQ(corvex->err(), "SUCCESS: Start successfully.\n");
}

TEST_F(LongRun, IdleTimeClosesASilentRelayAndKeepsABusyOne) {
  EchoServer backend;
  const int port = freePort();
  auto corvex = startCorvex(dir_, configJson(port, backend.port(), R"(,"idle-timeout":1)"), port);
  const int silent = connectLoopback(port);
  const int busy = connectLoopback(port);
  ASSERT_EQ(roundTrip(silent, "s"), "s");
  ASSERT_EQ(roundTrip(busy, "b"), "b");
  // The busy relay moves a byte every 200 ms for three seconds.
  bool busyKept = true;
  // Fifteen steps of 200 ms make three seconds, three times the idle time of one second, while no
  // pause comes near that limit. After a first failure the `&&` skips further round trips, each of
  // which could wait five seconds.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(200ms);
    busyKept = busyKept && roundTrip(busy, "x") == "x";
  }
  EXPECT_TRUE(busyKept);
  // The silent relay may have been closed during the loop already; the end of the stream stays
  // readable, so it is still seen here.
  EXPECT_TRUE(endsWithin(silent, 10s)) << "the silent relay is still open";
  ::close(silent);
  ::close(busy);
  EXPECT_TRUE(corvex->running());
}

}  // namespace
}  // namespace corvex::test
