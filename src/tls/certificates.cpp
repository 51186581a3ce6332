// X.509 certificates and private keys read from PEM texts.
#include "tls/certificates.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace corvex::tls {

namespace {

X509Ptr decodeCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given, hence the local `p`. On failure the result is null and
  // the reason stays in OpenSSL's error queue for the caller.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

PKeyPtr decodeTyped(int type, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return PKeyPtr(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

PKeyPtr decodePkcs8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // The key does not take over `info`, which is freed whether or not the conversion worked.
  PKeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

}  // namespace

Result<std::vector<X509Ptr>> parseCertificates(std::string_view pem) {
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : decodeAllPem(pem)) {
    // Other blocks are skipped, so a text that also holds a key is accepted. The order of the text
    // is kept, and a single undecodable certificate fails the whole call.
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = decodeCertificate(block.bytes);
    if (!cert) return Error{"failed to parse certificate: " + lastOpenSslError()};
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Error{"no certificate found in the certificate PEM data"};
  return chain;
}

bool holdsCertificate(std::string_view pem) {
  for (const PemBlock& block : decodeAllPem(pem)) {
    if (block.type == "CERTIFICATE" && decodeCertificate(block.bytes)) return true;
  }
  // Failed decodes leave entries in the error queue that could otherwise surface in an unrelated
  // later message.
  ERR_clear_error();
  return false;
}

Result<PKeyPtr> parsePrivateKey(const PemBlock& block) {
  // Accepts the plain label and prefixed ones such as "RSA PRIVATE KEY" or "EC PRIVATE KEY".
  if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) {
    return Error{"no private key found in the key PEM data (first block is \"" + block.type +
                 "\")"};
  }
  // The three forms are tried in turn whatever the block's type says, as
  // files in the wild do not always label them correctly.
  for (auto decode : {+[](const std::string& der) { return decodeTyped(EVP_PKEY_RSA, der); },
                      +[](const std::string& der) { return decodePkcs8(der); },
                      +[](const std::string& der) { return decodeTyped(EVP_PKEY_EC, der); }}) {
    if (PKeyPtr key = decode(block.bytes)) {
      // Success may follow failed attempts: a PKCS #8 key first fails as RSA, and that error must
      // not linger in the queue.
      ERR_clear_error();
      return key;
    }
  }
  ERR_clear_error();
  return Error{"failed to parse private key (neither PKCS #1, PKCS #8 nor SEC 1 form)"};
}

}  // namespace corvex::tls
