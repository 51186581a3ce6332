/*
 * Checks the custom settings string in three stages: parsed into a settings value, applied to an
 * SSL context, and observed in real handshakes. Parsing runs from left to right and stops at the
 * first error, keeping what came before, and applying follows the same rule. The handshake cases
 * build a server and a client context from one string each, join them through a BIO pair and read
 * the negotiated protocol, suite, group or ALPN name from the client end.
 */
#include "tls/custom.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <ostream>

#include "support/certs.hpp"
#include "tls/key_pair.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls {
namespace {

using Ids = std::vector<std::uint16_t>;
using Names = std::vector<std::string>;

// One row of the grammar table. Settings are compared in failing rows too, since an error does not
// discard the entries read before it.
struct ParseCase {
  std::string custom;
  CustomSettings settings;  // what stays set, also before an error
  std::string error;        // empty: none
};

// The other fields keep their defaults, so a row using this also asserts that nothing else was
// set.
CustomSettings withMin(std::uint16_t v) { return {.minVersion = v}; }

// GoogleTest finds this through argument-dependent lookup and prints the custom string for a
// failing row; otherwise it would dump the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.custom << '"'; }

class ParseCustom : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCustom, SettingsAndError) {
  const ParseCase& c = GetParam();
  const ParsedCustom parsed = parseCustom(c.custom);
  EXPECT_EQ(parsed.settings, c.settings);
  EXPECT_EQ(parsed.error ? parsed.error->text : "", c.error);
}

// Keys match in any case and a later entry replaces an earlier one of the same key. An entry
// without a colon is skipped, as with minversion=tls1.2, and only the first colon splits, so h2:x
// stays one name. A bad name inside a list drops the whole list: in the tls1.1 row the first suite
// is valid, yet only the minimum version remains. Messages show suite names in lower case but keep
// the case of curves and booleans.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseCustom,
    ::testing::Values(
        ParseCase{"", {}, ""}, ParseCase{" ; ;\t;", {}, ""},
        ParseCase{" MinVersion : TLS1.2 ", withMin(0x0303), ""},
        ParseCase{"minversion=tls1.2;maxVersion;", {}, ""},
        ParseCase{"maxVersion: ssl3.0", {.maxVersion = 0x0300}, ""},
        ParseCase{"minVersion: tls1.0; minVersion: tls1.3", withMin(0x0304), ""},
        ParseCase{"nextProtos: h2:x", {.nextProtos = Names{"h2:x"}}, ""},
        ParseCase{"nextProtos: h2, ftp", {.nextProtos = Names{"h2", "ftp"}}, ""},
        ParseCase{"nextProtos:", {.nextProtos = Names{""}}, ""},
        ParseCase{"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256", {.cipherSuites = Ids{0xC02F}}, ""},
        ParseCase{"cipherSuites: rsa-aes_128_cbc_sha, rsa-aes_128_cbc_sha;"
                  "cipherSuites: ecdhe_rsa-chacha20_poly1305_sha256",
                  {.cipherSuites = Ids{0xCCA8}},
                  ""},
        ParseCase{"cipherSuites: rsa-aes_128_cbc_sha, rsa-aes_128_cbc_sha",
                  {.cipherSuites = Ids{0x002F, 0x002F}},
                  ""},
        ParseCase{"curvePreferences: X25519, P256", {.curvePreferences = Ids{29, 23}}, ""},
        ParseCase{"sessionTicketsDisabled: true; dynamicRecordSizingDisabled: false",
                  {.sessionTicketsDisabled = true, .dynamicRecordSizingDisabled = false},
                  ""},
        // Errors: the entries before stay set, the ones after are not read.
        ParseCase{"minVersion: 1.2", {}, "Invalid custom setting: \"minVersion: 1.2\""},
        ParseCase{"maxVersion:  ", {}, "Invalid custom setting: \"maxVersion: \""},
        ParseCase{"maxVersion: TLS9", {}, "Invalid custom setting: \"maxVersion: TLS9\""},
        ParseCase{"minVersion: tls1.1; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, "
                  ",rsa-aes_128_cbc_sha; maxVersion: tls1.2",
                  withMin(0x0302), "Invalid custom setting: \"cipherSuites: \""},
        ParseCase{"cipherSuites: TLS_AES_128_GCM_SHA256",
                  {},
                  "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
        ParseCase{"curvePreferences: p256, Brainpool",
                  {},
                  "Invalid custom setting: \"CurvePreferences: Brainpool\""},
        ParseCase{"sessionTicketsDisabled: True",
                  {},
                  "Invalid custom setting: \"SessionTicketsDisabled: True\""},
        ParseCase{"dynamicRecordSizingDisabled: 1",
                  {},
                  "Invalid custom setting: \"DynamicRecordSizingDisabled: 1\""},
        ParseCase{"minVersion: tls1.2; foo: bar; maxVersion: bad", withMin(0x0303),
                  "Unknown custom setting: \"foo\""},
        ParseCase{" FOO : bar", {}, "Unknown custom setting: \"foo\""}));

// The lookup itself is case-sensitive. Upper-case suite names work in a custom string only because
// the parser lowers them first.
TEST(CipherSuiteNames, LookUpByExactName) {
  EXPECT_EQ(cipherSuiteId("ecdhe_ecdsa-chacha20_poly1305_sha256"), 0xCCA9);
  EXPECT_EQ(cipherSuiteId("rsa-rc4_128_sha"), 0x0005);
  EXPECT_FALSE(cipherSuiteId("RSA-RC4_128_SHA"));
}

SslCtxPtr newContext(const SSL_METHOD* method) { return SslCtxPtr(SSL_CTX_new(method)); }

TEST(ApplyCustom, VersionsTicketsAndErrorsLeaveEarlierEntriesApplied) {
  const SslCtxPtr ctx = newContext(TLS_method());
  // The last entry is invalid and names minVersion again, so the checks below show that the
  // earlier 1.1 survives the failed second attempt.
  const Status error = applyCustom(
      "minVersion: tls1.1; maxVersion: tls1.2; sessionTicketsDisabled: true; "
      "dynamicRecordSizingDisabled: true; minVersion: tls1.3x",
      ctx.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Invalid custom setting: \"minVersion: tls1.3x\"");
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  // Two checks because the option alone does not stop TLS 1.3 tickets in OpenSSL, it only makes
  // them stateful; the ticket count must be zero as well.
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 0u);

  // Applied to the same context, so false has to clear the option set above and not merely leave
  // it alone.
  EXPECT_FALSE(applyCustom("sessionTicketsDisabled: false; maxVersion: SSL3.0", ctx.get()));
  EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), SSL3_VERSION);
  // An empty string changes nothing and does not reset the context to its defaults.
  EXPECT_FALSE(applyCustom("", ctx.get()));
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), SSL3_VERSION);
}

// Gives the two-byte protocol numbers of the configured suites in preference order. TLS 1.3 suites
// are left out because OpenSSL configures them separately and lists them here whatever the setting
// says.
std::vector<std::uint16_t> tls12Suites(const SSL_CTX* ctx) {
  std::vector<std::uint16_t> ids;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") {
      ids.push_back(SSL_CIPHER_get_protocol_id(c));
    }
  }
  return ids;
}

TEST(ApplyCustom, CipherSuitesByNumberInOrderWithoutTls13) {
  const SslCtxPtr ctx = newContext(TLS_method());
  ASSERT_FALSE(
      applyCustom("cipherSuites: ecdhe_rsa-aes_256_gcm_sha384, rsa-3des_ede_cbc_sha, "
                  "rsa-rc4_128_sha, ecdhe_ecdsa-aes_128_cbc_sha",
                  ctx.get()));
  // OpenSSL 3 as built here has neither RC4 nor 3DES; the others keep their order.
  EXPECT_EQ(tls12Suites(ctx.get()), (Ids{0xC030, 0xC009}));

  // Only suites the library lacks: no TLS 1.2 suite is left to offer.
  ASSERT_FALSE(applyCustom("cipherSuites: ecdhe_rsa-rc4_128_sha", ctx.get()));
  // An empty result is not reported as an error by applyCustom; the setting is taken literally.
  EXPECT_TRUE(tls12Suites(ctx.get()).empty());
  // The rejected suite must leave nothing in the thread's error queue, because SSL_get_error
  // consults that queue and could misread a later call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A handshake between two contexts over memory BIOs, no sockets needed.
struct Handshake {
  // Both ends are kept so that a case can read the negotiated values afterwards.
  SslPtr client, server;
  // Stays false when an end fails or when the rounds run out.
  bool ok = false;
};

Handshake handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
  Handshake h{SslPtr(SSL_new(clientCtx)), SslPtr(SSL_new(serverCtx))};
  BIO *clientBio = nullptr, *serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  // The SSL object takes ownership of its BIO. Passing the same one for reading and writing hands
  // over a single reference, so nothing is freed here.
  SSL_set_bio(h.client.get(), clientBio, clientBio);
  SSL_set_bio(h.server.get(), serverBio, serverBio);
  SSL_set_connect_state(h.client.get());
  SSL_set_accept_state(h.server.get());
  // Each round lets both ends consume what the other wrote in the meantime. The bound keeps a
  // handshake that never settles from hanging the test.
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(h.client.get());
    const int s = SSL_do_handshake(h.server.get());
    if (c == 1 && s == 1) {
      h.ok = true;
      break;
    }
    // Wanting to read means the end is waiting for its peer and may go on next round; another
    // result from an unfinished end stops the loop.
    const bool stuck = (c != 1 && SSL_get_error(h.client.get(), c) != SSL_ERROR_WANT_READ) ||
                       (s != 1 && SSL_get_error(h.server.get(), s) != SSL_ERROR_WANT_READ);
    if (stuck) break;
  }
  // Errors from an expected failure would otherwise stay in the queue and disturb a later case.
  ERR_clear_error();
  return h;
}

// One self-signed pair serves all the handshakes, so the cases differ only in their custom
// strings.
class ApplyCustomHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new test::CertFactory();
    const auto files = factory->makeSelfSigned("server", "localhost", {"DNS:localhost"});
    pair = new KeyPair(X509KeyPair(files.certPem(), files.keyPem(), "").value());
  }
  static void TearDownTestSuite() {
    delete pair;
    delete factory;
  }
  SslCtxPtr serverContext(const std::string& custom) {
    SslCtxPtr ctx = newContext(TLS_server_method());
    // The context takes its own references to the certificate and key, so the shared pair keeps
    // its ownership.
    SSL_CTX_use_certificate(ctx.get(), pair->chain[0].get());
    SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get());
    EXPECT_FALSE(applyCustom(custom, ctx.get()));
    return ctx;
  }
  // No verification mode is set and OpenSSL clients do not verify by default, so the self-signed
  // server is accepted and only the settings decide the outcome.
  SslCtxPtr clientContext(const std::string& custom) {
    SslCtxPtr ctx = newContext(TLS_client_method());
    EXPECT_FALSE(applyCustom(custom, ctx.get()));
    return ctx;
  }
  static inline test::CertFactory* factory = nullptr;
  static inline KeyPair* pair = nullptr;
};

// The name is not null-terminated, so the length is needed. With no ALPN agreed the length is zero
// and the result is empty.
std::string selectedAlpn(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

TEST_F(ApplyCustomHandshake, AlpnPrefersTheServersOrder) {
  // The first case lists http/1.1 ahead of h2 on the client and still gets h2, because the
  // server's list is walked first.
  const auto server = serverContext("nextProtos: h2, http/1.1");
  struct Case {
    std::string clientProtos, selected;
  };
  for (const Case& c :
       {Case{"nextProtos: http/1.1, h2", "h2"}, Case{"nextProtos: http/1.1, spdy", "http/1.1"},
        Case{"nextProtos: ftp", ""},  // no common name: no ALPN, no failure
        Case{"nextProtos:", ""}}) {
    SCOPED_TRACE(c.clientProtos);
    const auto client = clientContext(c.clientProtos);
    const Handshake h = handshake(client.get(), server.get());
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(selectedAlpn(h.client.get()), c.selected);
  }
}

TEST_F(ApplyCustomHandshake, AlpnListOutlivesReplacement) {
  // The second nextProtos entry replaces the first, so a must not appear in the list.
  auto server = serverContext("nextProtos: a; nextProtos: b, c");
  const std::string* wire = alpnWireList(server.get());
  ASSERT_NE(wire, nullptr);
  // In wire form a length byte precedes each name. Octal escapes matter here: \1b is the byte 1
  // and a letter, whereas \x1b would be one byte.
  EXPECT_EQ(*wire, std::string("\1b\1c"));
  const auto client = clientContext("nextProtos: c");
  EXPECT_EQ(selectedAlpn(handshake(client.get(), server.get()).client.get()), "c");
}

TEST_F(ApplyCustomHandshake, CurvesAndSuitesAreNegotiated) {
  // P384 is given twice on purpose; a repeated group must not make the setting fail.
  const auto server = serverContext("curvePreferences: P384, X25519, P384");
  // The cap at TLS 1.2 is needed because cipherSuites does not govern TLS 1.3. With these lists
  // P384 is the only group both ends share.
  const auto client = clientContext(
      "maxVersion: tls1.2; curvePreferences: p384, p256;"
      "cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384");
  const Handshake h = handshake(client.get(), server.get());
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(SSL_version(h.client.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(h.client.get())), 0xC02C);
  EXPECT_EQ(SSL_get_negotiated_group(h.client.get()), NID_secp384r1);

  // TLS 1.3 with no group in common fails.
  const auto mismatched = clientContext("curvePreferences: p521");
  EXPECT_FALSE(handshake(mismatched.get(), server.get()).ok);
}

TEST_F(ApplyCustomHandshake, MaximumVersionSsl30LeavesNothingToNegotiate) {
  const auto server = serverContext("");
  // The setting itself is accepted without an error, and the effect appears only when the
  // handshake finds no version to use.
  const auto client = clientContext("maxVersion: ssl3.0");
  EXPECT_FALSE(handshake(client.get(), server.get()).ok);
}

}  // namespace
}  // namespace corvex::tls
