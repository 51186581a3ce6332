/*
 * Checks how a PEM certificate text and a PEM key text are turned into a matched pair, and which
 * error text comes back when they cannot be. The fixture provides an RSA certificate issued by a
 * CA and a self-signed EC one, so key forms are tried for both algorithms. Keys under legacy PEM
 * encryption are opened with a pass phrase first, then parsed, then compared with the leaf, and
 * the failing stage decides the error. The last cases call the legacy decryption directly to reach
 * its own errors.
 */
#include "tls/key_pair.hpp"

#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "tls/legacy_pem.hpp"
#include "tls/pem.hpp"

namespace corvex::tls {
namespace {

using test::CertFactory;
using test::CertFiles;

class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new CertFactory();
    ca = new CertFiles(factory->makeCa("ca"));
    // Signed by the CA and not by itself, so that leaf and issuer can be joined into a real chain
    // of two.
    rsa = new CertFiles(
        factory->makeSigned(*ca, "rsa", "localhost", {"DNS:localhost"}, CertFactory::KeyKind::Rsa));
    ecdsa = new CertFiles(factory->makeSelfSigned("ec", "localhost", {"DNS:localhost"}));
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete ecdsa;
    delete ca;
    delete factory;
  }
  static inline CertFactory* factory = nullptr;
  static inline CertFiles* ca = nullptr;
  static inline CertFiles* rsa = nullptr;
  static inline CertFiles* ecdsa = nullptr;
};

TEST_F(KeyPairTest, LegacyEncryptedKeysOpenOnlyWithTheirPassPhrase) {
  for (const CertFiles* files : {rsa, ecdsa}) {
    for (const std::string cipher : {"des", "des3", "aes128", "aes192", "aes256"}) {
      SCOPED_TRACE(files->certPath + " " + cipher);
      const std::string keyPem =
          test::readFile(factory->encryptKeyLegacy(*files, cipher, "s3cret"));
      // Confirms the key really uses the legacy form, whose header carries the cipher and IV. A
      // key in another encrypted form would not exercise this path.
      ASSERT_NE(keyPem.find("DEK-Info"), std::string::npos);

      auto pair = X509KeyPair(files->certPem(), keyPem, "s3cret");
      ASSERT_TRUE(pair) << pair.error().text;
      EXPECT_EQ(pair->chain.size(), 1u);
      EXPECT_TRUE(pair->key);

      // A wrong pass phrase passes the padding test now and then (the IV is
      // random), so either error may come; WrongPassPhrase pins both down.
      for (const char* wrong : {"", "s3cret ", "other"}) {
        // The phrase with a trailing space must fail too, so pass phrases are compared as given
        // and not trimmed.
        auto failed = X509KeyPair(files->certPem(), keyPem, wrong);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().text == kIncorrectPassword ||
                    failed.error().text.starts_with("failed to parse private key") ||
                    failed.error().text == "private key does not match public key")
            << failed.error().text;
      }
    }
  }
}

TEST_F(KeyPairTest, UnencryptedKeysInEveryFormIgnoreThePassPhrase) {
  // genpkey writes PKCS #8; -traditional gives PKCS #1 (RSA) and SEC 1 (EC).
  for (const CertFiles* files : {rsa, ecdsa}) {
    // Rewrites the same key in its algorithm's older form, so both spellings must pair with one
    // certificate.
    const std::string traditional = test::openssl({"pkey", "-in", files->keyPath, "-traditional"});
    for (const std::string& keyPem : {files->keyPem(), traditional}) {
      SCOPED_TRACE(keyPem.substr(0, 40));
      auto pair = X509KeyPair(files->certPem(), keyPem, "ignored");
      ASSERT_TRUE(pair) << pair.error().text;
    }
  }
}

TEST_F(KeyPairTest, ChainKeepsEveryCertificateLeafFirst) {
  // Text outside the PEM blocks is ignored, and the order of the blocks becomes the order of the
  // chain.
  const std::string chainPem = "junk before\n" + rsa->certPem() + ca->certPem();
  auto pair = X509KeyPair(chainPem, rsa->keyPem(), "");
  ASSERT_TRUE(pair) << pair.error().text;
  ASSERT_EQ(pair->chain.size(), 2u);
  // X509_NAME_oneline writes into the buffer and returns it; longer names would be cut to its
  // size.
  auto subject = [](const X509Ptr& cert) {
    char text[256];
    return std::string(X509_NAME_oneline(X509_get_subject_name(cert.get()), text, sizeof text));
  };
  EXPECT_EQ(subject(pair->chain[0]), "/CN=localhost");
  EXPECT_EQ(subject(pair->chain[1]), "/CN=ca");
  // The key belongs to the first certificate only, so the leaf has to stay at index 0.
  EXPECT_EQ(X509_check_private_key(pair->chain[0].get(), pair->key.get()), 1);
}

TEST_F(KeyPairTest, PairingErrors) {
  // Prints an EC PARAMETERS block. Placed ahead of a valid key it still causes an error, and the
  // message names the type of that first block; text with no block at all gets the message without
  // the parenthesis.
  const std::string params = test::openssl({"ecparam", "-name", "prime256v1"});
  struct Case {
    std::string name, cert, key, error;
  };
  const Case cases[] = {
      {"key of another certificate", rsa->certPem(), ecdsa->keyPem(),
       "private key does not match public key"},
      {"no certificate", "", rsa->keyPem(), "no certificate found in the certificate PEM data"},
      {"key file holds a certificate", rsa->certPem(), rsa->certPem(),
       "no private key found in the key PEM data (first block is \"CERTIFICATE\")"},
      {"no key", rsa->certPem(), "not a PEM text", "no private key found in the key PEM data"},
      {"parameters ahead of the key", ecdsa->certPem(), params + ecdsa->keyPem(),
       "no private key found in the key PEM data (first block is \"EC PARAMETERS\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = X509KeyPair(c.cert, c.key, "");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().text, c.error);
  }
}

// Searches pass phrases until one fails the padding test and one passes it;
// one in 256 or so passes, so the bound is never reached in practice.
TEST_F(KeyPairTest, WrongPassPhraseIsIncorrectUnlessThePaddingHappensToFit) {
  const std::string keyPem = test::readFile(factory->encryptKeyLegacy(*rsa, "aes256", "right"));
  // Decoding needs no pass phrase: the block holds the encrypted bytes and its headers, so guesses
  // can be tried without parsing the key.
  const PemBlock block = *decodePem(keyPem);
  std::string padded, unpadded;
  for (int i = 0; i < 20000 && (padded.empty() || unpadded.empty()); ++i) {
    // A result means the padding happened to fit. The conditional picks the variable to assign,
    // and later guesses may overwrite earlier ones, which does no harm since one of each kind is
    // enough.
    const std::string guess = "guess" + std::to_string(i);
    (decryptLegacyPem(*block.header("DEK-Info"), block.bytes, guess) ? padded : unpadded) = guess;
  }
  ASSERT_FALSE(padded.empty());
  ASSERT_FALSE(unpadded.empty());
  EXPECT_EQ(X509KeyPair(rsa->certPem(), keyPem, unpadded).error().text, kIncorrectPassword);
  // Decryption succeeded but gave meaningless bytes, so the failure comes from a later stage and
  // has another text.
  const std::string pairingError = X509KeyPair(rsa->certPem(), keyPem, padded).error().text;
  EXPECT_NE(pairingError, kIncorrectPassword);
}

TEST_F(KeyPairTest, MalformedDekInfoIsNamed) {
  const std::string keyPem = test::readFile(factory->encryptKeyLegacy(*ecdsa, "aes128", "pw"));
  PemBlock block = *decodePem(keyPem);
  // Cuts the 12 characters of the cipher name and comma, leaving the hexadecimal IV for the
  // headers composed below.
  const std::string iv = block.header("DEK-Info")->substr(std::string("AES-128-CBC,").size());
  EXPECT_EQ(decryptLegacyPem("AES-128-CBC", block.bytes, "pw").error().text,
            "x509: malformed DEK-Info header");
  EXPECT_EQ(decryptLegacyPem("RC2-CBC," + iv, block.bytes, "pw").error().text,
            "x509: unknown encryption type RC2-CBC");
  EXPECT_EQ(decryptLegacyPem("AES-128-CBC,00", block.bytes, "pw").error().text,
            "x509: incorrect IV size");
  // Dropping one byte leaves a length that is no longer a multiple of 16, the AES block size.
  EXPECT_EQ(decryptLegacyPem("AES-128-CBC," + iv, block.bytes.substr(1), "pw").error().text,
            "x509: encrypted PEM data is not a multiple of the block size");
  // The same parts put together unchanged must decrypt, which shows that each error above came
  // from its single alteration.
  EXPECT_TRUE(decryptLegacyPem("AES-128-CBC," + iv, block.bytes, "pw"));
}

}  // namespace
}  // namespace corvex::tls
