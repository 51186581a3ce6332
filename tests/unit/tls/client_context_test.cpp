/*
 * Builds client-side TLS contexts from connect records and checks how they judge the server they
 * meet. Most cases start from a record that passes, change a field or two and run an in-memory
 * handshake against a server presenting a chosen certificate. Trust, client certificates and
 * version settings go into the context, while the expected name is set on each SSL object before
 * its handshake starts. The outcome then shows which end finished, the verification code and the
 * SNI the server received.
 */
#include "tls/client_context.hpp"

#include <gtest/gtest.h>

#include "context_handshake.hpp"
#include "tls/verify.hpp"

namespace corvex::tls {
namespace {

using test::CertFactory;
using test::CertFiles;
using namespace testing;

// Addr still holds ::1 in the second check, so a non-empty ServerName wins even over a usable
// address.
TEST(ServerName, ComesFromServerNameElseAddress) {
  config::TCPConnect connect;
  connect.Addr = "::1";
  EXPECT_EQ(serverNameOf(connect), "::1");
  connect.ServerName = "backend.test";
  EXPECT_EQ(serverNameOf(connect), "backend.test");
}

TEST(ServerName, TellsAddressesFromHostNames) {
  for (const char* ip : {"127.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(isIpAddress(ip)) << ip;
  }
  // Near misses count as host names: the bracketed form, a trailing dot and an address of three
  // parts are all refused, so only a complete bare literal takes the address path.
  for (const char* host : {"localhost", "backend.test", "", "[::1]", "127.0.0.1.", "1.2.3"}) {
    EXPECT_FALSE(isIpAddress(host)) << host;
  }
}

TEST(ClientCustomCheck, GivesTheSettingsError) {
  EXPECT_FALSE(checkClientCustom(""));
  EXPECT_FALSE(checkClientCustom("minVersion: tls1.2; nextProtos: h2"));
  // Boolean values are matched by case, so True is refused where true would pass. The message
  // writes the key in its own fixed spelling, with a capital S, and repeats the value as given.
  const Status error = checkClientCustom("sessionTicketsDisabled: True");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Invalid custom setting: \"SessionTicketsDisabled: True\"");
}

// The certificates are made once for the suite and shared by its cases, which copy paths and texts
// out of them but do not change them.
class ClientContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    ca = new CertFiles(factory->makeCa("ca"));
    otherCa = new CertFiles(factory->makeCa("otherca"));
    // Carries a DNS name and an IP address, so the same server can be dialled as backend.test or
    // as 127.0.0.1.
    backend = new CertFiles(
        factory->makeSigned(*ca, "backend", "backend.test", {"DNS:backend.test", "IP:127.0.0.1"}));
    // Has the backend's name but another issuer, so a refusal comes from the chain and not from
    // the name.
    foreign = new CertFiles(
        factory->makeSigned(*otherCa, "foreign", "backend.test", {"DNS:backend.test"}));
    client = new CertFiles(factory->makeSigned(*ca, "client", "client", {}));
  }
  static void TearDownTestSuite() {
    for (CertFiles* f : {ca, otherCa, backend, foreign, client}) delete f;
    delete factory;
  }

  // A record that verifies the backend as it stands. The CA appears both as a path and as text,
  // and ServerName stays empty so that Addr supplies the name.
  static config::TCPConnect connectSide() {
    config::TCPConnect connect;
    connect.Addr = "backend.test";
    connect.ConnectTLS = true;
    connect.CACerts = std::vector<std::string>{ca->certPath};
    connect.CADatas = std::vector{caItem(*ca)};
    return connect;
  }

  // Builds the context for `connect` and shakes hands with a server
  // presenting `serverFiles`.
  static HandshakeOutcome dialWith(const config::TCPConnect& connect, const CertFiles& serverFiles,
                                   SSL_CTX* server = nullptr) {
    // The SSL in the returned outcome holds its own reference to the context, so it can still be
    // inspected after this local is gone.
    const ClientContext built = buildClientContext(connect, "<t>");
    EXPECT_TRUE(built.ctx);
    // Used only when the caller passes no server context; otherwise serverFiles has no effect on
    // the handshake.
    const SslCtxPtr own = peerContext(true, &serverFiles);
    return handshake(server ? server : own.get(), built.ctx.get(), [&](SSL* ssl) {
      // Has to happen before the first handshake step, because the SNI travels in the client's
      // first message.
      EXPECT_FALSE(prepareClientSession(ssl, serverNameOf(connect)));
    });
  }

  static inline CertFactory* factory = nullptr;
  static inline CertFiles *ca, *otherCa, *backend, *foreign, *client;
};

TEST_F(ClientContextTest, VerifiesAgainstThePoolAndTheName) {
  config::TCPConnect connect = connectSide();
  HandshakeOutcome out = dialWith(connect, *backend);
  EXPECT_TRUE(out.accepted());
  EXPECT_EQ(out.serverNameSeen, "backend.test");

  out = dialWith(connect, *foreign);
  EXPECT_FALSE(out.client);
  EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // The chain is good again, so the name alone causes the refusal. Addr still matches the
  // certificate but ServerName overrides it.
  connect.ServerName = "elsewhere.test";
  out = dialWith(connect, *backend);
  EXPECT_FALSE(out.client);
  EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
}

// SNI carries host names only, so an address is compared with the certificate's IP entries and the
// server sees no name.
TEST_F(ClientContextTest, AnAddressIsCheckedWithoutSni) {
  config::TCPConnect connect = connectSide();
  connect.Addr = "127.0.0.1";
  HandshakeOutcome out = dialWith(connect, *backend);
  EXPECT_TRUE(out.accepted());
  EXPECT_EQ(out.serverNameSeen, "");

  connect.Addr = "127.0.0.2";
  out = dialWith(connect, *backend);
  EXPECT_FALSE(out.client);
  // The address code, not the host name code, shows that the comparison ran against the IP
  // entries.
  EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST_F(ClientContextTest, SkipChecksNothingButOnlyWhenWrittenExactly) {
  config::TCPConnect connect = connectSide();
  // Both the issuer and the name are wrong here, so acceptance means that neither was checked.
  connect.ServerVerify = "skip";
  connect.ServerName = "elsewhere.test";
  EXPECT_TRUE(dialWith(connect, *foreign).accepted());
  // The capital letter makes this a different value, and the usual checks come back.
  connect.ServerVerify = "Skip";
  EXPECT_FALSE(dialWith(connect, *foreign).accepted());
}

TEST_F(ClientContextTest, WithoutCaFilesTheSystemRootsDecide) {
  config::TCPConnect connect = connectSide();
  connect.CACerts = std::vector<std::string>{};  // ca_pem alone builds no pool
  // CADatas still holds the CA that signed the backend, yet the issuer is not found, so that text
  // took no part in the decision.
  const HandshakeOutcome out = dialWith(connect, *backend);
  EXPECT_FALSE(out.client);
  EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(ClientContextTest, ABackendsOwnCertificateInThePoolIsTrustedAsItStands) {
  config::TCPConnect connect = connectSide();
  // The backend's certificate is not self-signed. OpenSSL by default wants a chain that ends in a
  // self-signed one, so acceptance here depends on the leaf itself being allowed as an anchor.
  connect.CACerts = std::vector<std::string>{backend->certPath};
  connect.CADatas = std::vector{caItem(*backend)};
  for (const char* verify : {"", "cert"}) {
    connect.ServerVerify = verify;
    EXPECT_TRUE(dialWith(connect, *backend).accepted()) << '"' << verify << '"';
    const HandshakeOutcome out = dialWith(connect, *foreign);
    EXPECT_FALSE(out.client) << '"' << verify << '"';
    // The chain is judged before any pin, so the code is the same in both modes.
    EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
}

TEST_F(ClientContextTest, CertHookMatchesTheVerifiedChainAfterTheChecks) {
  config::TCPConnect connect = connectSide();
  connect.ServerVerify = "cert";
  // Only the CA is in ca_pem and the backend sends only its leaf: the CA
  // counts as the anchor verification reached.
  EXPECT_TRUE(dialWith(connect, *backend).accepted());

  // Pinned, but the name check still runs first.
  connect.ServerName = "elsewhere.test";
  HandshakeOutcome out = dialWith(connect, *backend);
  EXPECT_FALSE(out.client);
  EXPECT_EQ(out.clientVerifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
  // No hook failure is recorded, because the name check had already ended verification.
  EXPECT_FALSE(clientHookFailure(out.clientSsl.get()));

  // A pin outside the verified chain fails with the hook's own text. The
  // program reaches this only with a pool of the system's roots; here the
  // pin is swapped under a pool that verifies the backend.
  connect.ServerName = "";
  // Built by hand and not through dialWith, since the pin must be replaced between building the
  // context and shaking hands.
  ClientContext built = buildClientContext(connect, "<t>");
  ASSERT_TRUE(built.ctx);
  // Pins otherCa, which is not in the chain from the backend to ca, so the ordinary checks pass
  // and only the hook can refuse.
  installPeerCheck(built.ctx.get(),
                   {true, true, pinnedBlocks(std::vector{caItem(*otherCa)}), AllowList{}});
  const SslCtxPtr server = peerContext(true, backend);
  out = handshake(server.get(), built.ctx.get(), [&](SSL* ssl) {
    EXPECT_FALSE(prepareClientSession(ssl, serverNameOf(connect)));
  });
  EXPECT_FALSE(out.client);
  ASSERT_TRUE(clientHookFailure(out.clientSsl.get()));
  EXPECT_EQ(clientHookFailure(out.clientSsl.get())->text, "Failed to verify server certificate");
}

TEST_F(ClientContextTest, PresentsClientCertificatesAndWarnsForBrokenEntries) {
  config::TCPConnect connect = connectSide();
  config::CertKeyPair broken = certEntry(*client);
  // The paths still name a matching pair; only the text is swapped, so the mismatch warning shows
  // that the loaded text is what gets used.
  broken.KeyPem = backend->keyPem();
  connect.Certs = std::vector{broken, certEntry(*client)};
  // An entry without a certificate costs a warning, while the valid CA before it still serves the
  // handshake below.
  connect.CADatas->push_back({"empty.pem", ""});
  connect.Custom = "minVersion: tls1.2; maxVersion: 1.3";

  const ClientContext built = buildClientContext(connect, "<t>");
  ASSERT_TRUE(built.ctx);
  // Warnings come in the order client certificates, CA entries, custom settings. None of them
  // prevents the context from being built.
  ASSERT_EQ(built.warnings.size(), 3u);
  EXPECT_EQ(built.warnings[0].format,
            "Failed to load client certificate and private key: %s - %d.");
  EXPECT_EQ(built.warnings[0].args[0].text(), "<t>");
  // The second argument is the entry's position in Certs, here 0 for the broken one.
  EXPECT_EQ(built.warnings[0].args[1].number(), 0);
  EXPECT_EQ(built.warnings[0].error->text, "private key does not match public key");
  EXPECT_EQ(built.warnings[1].format, "Falied to load CA certificate file: %s.");
  EXPECT_EQ(built.warnings[1].args[0].text(), "empty.pem");
  EXPECT_EQ(built.warnings[2].format, "Tunnel %s connect settings is invalid.");
  EXPECT_EQ(built.warnings[2].error->text, "Invalid custom setting: \"maxVersion: 1.3\"");
  // minVersion stands before the bad maxVersion entry, so it was already applied.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(built.ctx.get()), TLS1_2_VERSION);

  const SslCtxPtr server = peerContext(true, backend);
  // The callback accepts whatever certificate arrives, and the flag turns a missing one into a
  // failure, so this server tests only whether the client sent one.
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  HandshakeOutcome out = dialWith(connect, *backend, server.get());
  EXPECT_TRUE(out.accepted());
  EXPECT_TRUE(out.clientSentCertificate);

  connect.Certs = std::vector{broken};
  out = dialWith(connect, *backend, server.get());
  // Checks both ends, because under TLS 1.3 a client can finish before the server refuses it.
  EXPECT_FALSE(out.accepted());
}

TEST_F(ClientContextTest, AnEmptyNameCannotBeVerified) {
  config::TCPConnect connect = connectSide();
  connect.Addr = "";
  const ClientContext built = buildClientContext(connect, "<t>");
  SslPtr ssl(SSL_new(built.ctx.get()));
  // Without a name there is nothing to compare the certificate with, so preparing the session
  // reports an error; with skip no comparison is due and the same empty name passes.
  EXPECT_TRUE(prepareClientSession(ssl.get(), serverNameOf(connect)));
  connect.ServerVerify = "skip";
  const ClientContext skipping = buildClientContext(connect, "<t>");
  SslPtr unchecked(SSL_new(skipping.ctx.get()));
  EXPECT_FALSE(prepareClientSession(unchecked.get(), serverNameOf(connect)));
}

}  // namespace
}  // namespace corvex::tls
