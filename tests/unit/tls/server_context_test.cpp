/*
 * Builds server TLS contexts from listen settings and judges them by their fields and by
 * handshakes with client contexts. The fixture makes the certificates once per suite, and
 * listenSide gives a working configuration that a test spoils or extends before it calls
 * buildServerContext. The result holds a usable ctx, with warnings for skipped entries, or the
 * reason why there is none. A parameterised table crosses client-authentication words with pinning
 * and six kinds of client.
 */
#include "tls/server_context.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "context_handshake.hpp"

namespace corvex::tls {
namespace {

using test::CertFactory;
using test::CertFiles;
using namespace testing;

TEST(ClientAuthPolicy, IsLowerCasedButNotTrimmed) {
  // Case is folded, so "ANY" and "Required" count, but " required" keeps its blank and matches no
  // word. An unknown word is not an error: it gives None, so no certificate is demanded from
  // clients.
  const std::pair<std::string, ClientAuthPolicy> cases[] = {
      {"no", ClientAuthPolicy::None},
      {"request", ClientAuthPolicy::Request},
      {"ANY", ClientAuthPolicy::RequireAny},
      {"Optional", ClientAuthPolicy::VerifyIfGiven},
      {"Required", ClientAuthPolicy::RequireAndVerify},
      {" required", ClientAuthPolicy::None},
      {"required ", ClientAuthPolicy::None},
      {"", ClientAuthPolicy::None},
      {"verify", ClientAuthPolicy::None},
  };
  for (const auto& [word, policy] : cases) {
    EXPECT_EQ(clientAuthPolicy(word), policy) << '"' << word << '"';
  }
}

// PolicyTable derives from this fixture and is a suite of its own, so set-up and tear-down run
// once for each of the two, and the static pointers are refilled the second time.
class ServerContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    ca = new CertFiles(factory->makeCa("ca"));
    server = new CertFiles(factory->makeSigned(*ca, "server", "localhost", {"DNS:localhost"}));
    other = new CertFiles(factory->makeSigned(*ca, "other", "other.test", {"DNS:other.test"},
                                              CertFactory::KeyKind::Rsa));
    client = new CertFiles(factory->makeSigned(*ca, "client", "client", {}));
    pinned = new CertFiles(factory->makeSelfSigned("pinned", "pinned", {}));
    stranger = new CertFiles(factory->makeSelfSigned("stranger", "stranger", {}));
  }
  static void TearDownTestSuite() {
    for (CertFiles* f : {ca, server, other, client, pinned, stranger}) delete f;
    delete factory;
  }

  // The pool trusts the CA and also the self-signed `pinned`. `stranger` is left out, which makes
  // it the client to refuse where certificates are verified.
  static config::TCPListen listenSide() {
    config::TCPListen listen;
    listen.Certs = std::vector{certEntry(*server)};
    listen.CADatas = std::vector{caItem(*ca), caItem(*pinned)};
    return listen;
  }

  static inline CertFactory* factory = nullptr;
  static inline CertFiles *ca, *server, *other, *client, *pinned, *stranger;
};

TEST_F(ServerContextTest, FailedEntriesWarnAndAreSkipped) {
  config::TCPListen listen = listenSide();
  // The server's certificate with the key of `other`, so the two do not belong together. Put first
  // in the list, the entry shows that a failure does not stop the loading of those after it.
  config::CertKeyPair broken = certEntry(*server);
  broken.CertFile = "broken.crt";
  broken.KeyPem = other->keyPem();
  listen.Certs->insert(listen.Certs->begin(), broken);
  listen.CADatas->push_back({"empty.pem", "no certificate here"});

  const ServerContext built = buildServerContext(listen);
  ASSERT_TRUE(built.ctx) << (built.unusable ? built.unusable->text : "");
  ASSERT_EQ(built.warnings.size(), 2u);
  EXPECT_EQ(built.warnings[0].format, "Failed to load server certificate: %s.");
  EXPECT_EQ(built.warnings[0].args[0].text(), "broken.crt");
  EXPECT_EQ(built.warnings[0].error->text, "private key does not match public key");
  EXPECT_EQ(built.warnings[1].format, "Falied to load CA certificate file: %s.");
  EXPECT_EQ(built.warnings[1].args[0].text(), "empty.pem");
  EXPECT_FALSE(built.warnings[1].error);

  const SslCtxPtr peer = peerContext(false, nullptr);
  EXPECT_TRUE(handshake(built.ctx.get(), peer.get()).accepted());
}

TEST_F(ServerContextTest, NoLoadableCertificateMakesItUnusable) {
  config::TCPListen listen = listenSide();
  (*listen.Certs)[0].KeyPem = "";
  const ServerContext built = buildServerContext(listen);
  EXPECT_FALSE(built.ctx);
  ASSERT_TRUE(built.unusable);
  EXPECT_EQ(built.unusable->text, "no server certificate could be loaded");
  EXPECT_EQ(built.warnings.size(), 1u);
}

TEST_F(ServerContextTest, InvalidCustomComesBeforeMissingCertificates) {
  config::TCPListen listen = listenSide();
  (*listen.Certs)[0].CertPem = "";
  listen.Custom = "minVersion: tls1.2; foo: bar";
  // Two things are wrong here, the empty certificate and "foo", and the custom setting is the one
  // reported. minVersion before it is accepted, so the message names only the unknown key.
  const ServerContext built = buildServerContext(listen);
  EXPECT_FALSE(built.ctx);
  ASSERT_TRUE(built.invalidCustom);
  EXPECT_EQ(built.invalidCustom->text, "Unknown custom setting: \"foo\"");
}

TEST_F(ServerContextTest, ChoosesTheCertificateForTheRequestedName) {
  config::TCPListen listen = listenSide();
  listen.Certs->push_back(certEntry(*other));
  const ServerContext built = buildServerContext(listen);
  ASSERT_TRUE(built.ctx);
  const SslCtxPtr peer = peerContext(false, nullptr);
  // Returns the common name of the certificate the server chose for `name`; a null name sends no
  // server name at all. SSL_get0_peer_certificate only lends the certificate, so the text is
  // copied while `out` keeps the session alive.
  auto subjectFor = [&](const char* name) {
    HandshakeOutcome out = handshake(built.ctx.get(), peer.get(), [&](SSL* ssl) {
      if (name) SSL_set_tlsext_host_name(ssl, name);
    });
    EXPECT_TRUE(out.accepted());
    X509* cert = SSL_get0_peer_certificate(out.clientSsl.get());
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return std::string(cn);
  };
  EXPECT_EQ(subjectFor("other.test"), "other.test");
  EXPECT_EQ(subjectFor("localhost"), "localhost");
  EXPECT_EQ(subjectFor("unknown.test"), "localhost");  // the first entry by default
  EXPECT_EQ(subjectFor(nullptr), "localhost");
}

// One client of the policy table: what it presents.
struct PolicyClient {
  const char* label;
  CertFiles* ServerContextTest::*files;  // null: no certificate
  bool withCaInChain;
};

struct PolicyCase {
  std::string clientAuth;
  bool pinned;
  // Accepted or not, in the order: none, CA-signed, CA-signed with the CA in
  // its chain, pinned self-signed, unrelated self-signed, unrelated
  // self-signed with the (pinned) CA appended.
  std::array<bool, 6> accepted;
};

// GoogleTest finds this by its name and uses it to show the parameter; without it a failure would
// print the raw bytes of the case.
void PrintTo(const PolicyCase& c, std::ostream* out) {
  *out << '"' << c.clientAuth << '"' << (c.pinned ? " with cert" : "");
}

class PolicyTable : public ServerContextTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTable, AcceptsExactlyTheExpectedClients) {
  const PolicyCase& c = GetParam();
  config::TCPListen listen = listenSide();
  listen.ClientAuth = c.clientAuth;
  listen.ClientVerify = c.pinned ? "cert" : "Cert";  // only the exact word installs the hook
  const ServerContext built = buildServerContext(listen);
  ASSERT_TRUE(built.ctx);

  // The order has to match PolicyCase::accepted, which is compared by index.
  const std::array<std::pair<const char*, SslCtxPtr>, 6> clients = {{
      {"no certificate", peerContext(false, nullptr)},
      {"CA-signed", peerContext(false, client)},
      {"CA-signed with CA in chain", peerContext(false, client, {ca})},
      {"pinned self-signed", peerContext(false, pinned)},
      {"unrelated self-signed", peerContext(false, stranger)},
      {"unrelated self-signed, CA appended", peerContext(false, stranger, {ca})},
  }};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(handshake(built.ctx.get(), clients[i].second.get()).accepted(), c.accepted[i])
        << clients[i].first;
  }
}

// With "cert" under "request", the CA-signed client fails alone but passes when it sends the CA
// too, because the CA is in the pool and the leaf is not. "optional" and "required" also verify
// the chain and accept it either way. "optional" with "cert" refuses a client without a
// certificate. Appending the CA does not help the unrelated client, since that CA did not sign it.
// For "", "no" and " required" the policy is None and pinning has no effect.
INSTANTIATE_TEST_SUITE_P(
    Policies, PolicyTable,
    ::testing::Values(PolicyCase{"", false, {true, true, true, true, true, true}},
                      PolicyCase{"", true, {true, true, true, true, true, true}},
                      PolicyCase{"no", true, {true, true, true, true, true, true}},
                      PolicyCase{"request", false, {true, true, true, true, true, true}},
                      PolicyCase{"request", true, {false, false, true, true, false, false}},
                      PolicyCase{"any", false, {false, true, true, true, true, true}},
                      PolicyCase{"any", true, {false, false, true, true, false, false}},
                      PolicyCase{"optional", false, {true, true, true, true, false, false}},
                      PolicyCase{"optional", true, {false, true, true, true, false, false}},
                      PolicyCase{"Required", false, {false, true, true, true, false, false}},
                      PolicyCase{"required", true, {false, true, true, true, false, false}},
                      PolicyCase{" required", true, {true, true, true, true, true, true}}));

TEST_F(ServerContextTest, EmptyPoolTrustsNoClient) {
  config::TCPListen listen = listenSide();
  // The pool is set but holds no certificate. That must not count as no restriction: the CA-signed
  // client, accepted in the table under "required", is refused here.
  listen.CADatas = std::vector<config::CertItem>{{"empty.pem", "nothing"}};
  listen.ClientAuth = "required";
  const ServerContext built = buildServerContext(listen);
  ASSERT_TRUE(built.ctx);
  EXPECT_EQ(built.warnings.size(), 1u);
  const SslCtxPtr peer = peerContext(false, client);
  EXPECT_FALSE(handshake(built.ctx.get(), peer.get()).accepted());
}

TEST_F(ServerContextTest, CertificateRequestNamesThePoolsCas) {
  config::TCPListen listen = listenSide();
  listen.ClientAuth = "request";
  const ServerContext built = buildServerContext(listen);
  ASSERT_TRUE(built.ctx);
  const STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(built.ctx.get());
  // One name for the CA and one for `pinned`, in the order of CADatas. The list belongs to the
  // context, so it is not freed here.
  ASSERT_EQ(sk_X509_NAME_num(names), 2);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, 0), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "ca");
}

}  // namespace
}  // namespace corvex::tls
