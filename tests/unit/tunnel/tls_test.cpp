// TLS streams in tunnels: hops relaying both ways, handshake failures and
// the dial limit over the handshake, with contexts made from test certificates.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <future>

#include "report/messages.hpp"
#include "support/certs.hpp"
#include "tunnel/address.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/service.hpp"
#include "unit/tunnel/tunnel_fixture.hpp"

namespace corvex::tunnel {
namespace {

using namespace fixture;
using test::freePort;

// Runs real tunnels in the process and talks to them over loopback sockets, with TLS on one side
// of a tunnel or the other. One self-signed certificate is made for the whole suite; tls() builds
// fresh OpenSSL contexts from it and hands them to the Service through fixedTls, whatever the
// tunnel's settings say. The last test leaves the Service out and drives a single dial on its own
// io_context.
const Notices kNotices = report::Reporter(true).notices();

std::shared_ptr<SSL_CTX> serverContext(const test::CertFiles& cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The certificate is loaded before the key, so OpenSSL can refuse a key that does not belong to
  // it.
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.certPath.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.keyPath.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

std::shared_ptr<SSL_CTX> clientContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The certificate is self-signed and has no chain to a known root, so a verifying client would
  // break off the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

TlsSetup fixedTls(std::shared_ptr<SSL_CTX> server, std::shared_ptr<SSL_CTX> client) {
  const auto built = [](std::shared_ptr<SSL_CTX> ctx) {
    return BuiltTls{std::make_shared<const TlsContext>(TlsContext{ctx, {}, {}}), {}, {}, {}};
  };
  return TlsSetup{
      [](const config::TCPConnect&) { return Status(); },
      [built, server](const config::Tunnel&, const tls::SessionResumption&) {
        return built(server);
      },
      [built, client](const config::TCPConnect&, const std::string&) { return built(client); }};
}

class TlsTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory_ = new test::CertFactory();
    cert_ = new test::CertFiles(factory_->makeSelfSigned("server", "localhost", {"IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete factory_;
  }
  TlsSetup tls() const { return fixedTls(serverContext(*cert_), clientContext()); }

  // plain :front -> TLS :middle -> plain backend, through two tunnels.
  void startHops(int front, int middle, int backend, Service& service) const {
    auto toTls = plainTunnel(front, middle);
    toTls.Connect.ConnectTLS = true;
    auto fromTls = plainTunnel(middle, backend);
    // These names choose no certificate, as fixedTls ignores them; having a list at all is what
    // makes the listen side speak TLS.
    fromTls.Listen.Certs =
        std::vector<config::CertKeyPair>{{"server.crt", "server.key", "", "", ""}};
    service.start({toTls, fromTls});
  }

  static test::CertFactory* factory_;
  static test::CertFiles* cert_;
};

test::CertFactory* TlsTunnel::factory_ = nullptr;
test::CertFiles* TlsTunnel::cert_ = nullptr;

TEST_F(TlsTunnel, HopsRelayMegabytesBothWaysForSeveralClients) {
  test::EchoServer echo;
  const int front = freePort();
  Service service(kNotices, 2, tls());
  startHops(front, freePort(), echo.port(), service);

  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::async(std::launch::async, [front, i] {
      // Sizes run from 2097152 bytes for client 0 to 2097203 for client 3, so an echo sent to the
      // wrong client cannot pass as the right one.
      const std::string payload = randomBytes(2 * 1024 * 1024 + 17 * i, 100 + i);
      return exchange(front, payload) == payload;
    }));
  }
  for (auto& client : clients) EXPECT_TRUE(client.get());
}

TEST_F(TlsTunnel, EndOfStreamCrossesTheTlsHopAndTheAnswerStillArrives) {
  const std::string answer = randomBytes(1024 * 1024, 9);
  std::string request;
  // The backend reads the request first and answers afterwards, so the end of the request has to
  // cross the TLS hop while the way back stays open.
  OneShotServer backend([&](int fd) {
    request = test::readAll(fd, 10000);
    test::sendAll(fd, answer);
  });
  const int front = freePort();
  Service service(kNotices, 1, tls());
  startHops(front, freePort(), backend.port(), service);

  EXPECT_EQ(exchange(front, "question"), answer);
  EXPECT_EQ(request, "question");
}

TEST_F(TlsTunnel, FailedClientHandshakeClosesBothSilently) {
  std::promise<std::string> seen;
  OneShotServer backend([&](int fd) { seen.set_value(test::readAll(fd, 10000)); });
  auto tunnel = plainTunnel(freePort(), backend.port());
  tunnel.Listen.Certs = std::vector<config::CertKeyPair>{{"server.crt", "server.key", "", "", ""}};
  // Declared before the Service and so destroyed after it: what the Service writes while stopping
  // is still captured.
  StderrCapture stderrText;
  Service service(kNotices, 1, tls());
  service.start({tunnel});

  const int fd = test::connectLoopback(tunnel.Listen.Port);
  ASSERT_GE(fd, 0);
  // Plain HTTP where a ClientHello is expected makes the handshake fail.
  ASSERT_TRUE(test::sendAll(fd, "GET / HTTP/1.0\r\n\r\n"));
  auto backendSaw = seen.get_future();
  ASSERT_EQ(backendSaw.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(backendSaw.get(), "");  // dialled first, then closed without data
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the client is closed too (after an alert)
  test::readAll(fd, 5000);
  ::close(fd);
  EXPECT_EQ(stderrText.text(), "");
}

// The coroutine keeps the pointers and not what they point to, so address, tls and outcome must
// outlive it.
asio::awaitable<void> dialInto(const std::string* address, const TlsContext* tls,
                               std::optional<Result<transport::ByteStream>>* outcome) {
  Result<transport::ByteStream> result = co_await dial(dialTarget(*address), dialTimeout(1), tls);
  outcome->emplace(std::move(result));
}

TEST_F(TlsTunnel, DialLimitCoversTheHandshake) {
  // Accepts TCP but never answers the handshake.
  OneShotServer silent([](int fd) { test::readAll(fd, 5000); });
  const TlsContext client{clientContext(), {}, {}};
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  asio::io_context context;
  std::optional<Result<transport::ByteStream>> outcome;
  asio::co_spawn(context, dialInto(&address, &client, &outcome), asio::detached);
  // Leaves room beyond the limit made by dialTimeout(1). A dial still waiting after 4 seconds
  // leaves outcome empty, which the next check reports.
  context.run_for(std::chrono::seconds(4));
  ASSERT_TRUE(outcome.has_value()) << "the dial did not end within its limit";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text, "dial tcp " + address + ": i/o timeout");
}

}  // namespace
}  // namespace corvex::tunnel
