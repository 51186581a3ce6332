// X509KeyPair: a certificate chain with its private key, from PEM texts.
#include "tls/key_pair.hpp"

#include <openssl/err.h>

#include <optional>

#include "tls/certificates.hpp"
#include "tls/pem.hpp"

namespace corvex::tls {

namespace {

// Only the first block of the key text counts, so that a parameters block in
// front of the key fails the pairing rather than being skipped silently.
// Nothing: the key text holds no block at all.
Result<std::optional<PemBlock>> plainKeyBlock(std::string_view keyPem,
                                              std::string_view passphrase) {
  auto block = decodePem(keyPem);
  if (!block) return std::optional<PemBlock>();
  const auto dekInfo = block->header("DEK-Info");
  if (!dekInfo) return block;
  auto plain = decryptLegacyPem(*dekInfo, block->bytes, passphrase);
  if (!plain) return std::move(plain).error();
  return std::optional<PemBlock>(PemBlock{block->type, {}, std::move(*plain)});
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase) {
  auto keyBlock = plainKeyBlock(keyPem, passphrase);
  if (!keyBlock) return std::move(keyBlock).error();
  auto chain = parseCertificates(certPem);
  if (!chain) return std::move(chain).error();
  if (!keyBlock->has_value()) return Error{"no private key found in the key PEM data"};
  PemBlock& block = **keyBlock;
  auto key = parsePrivateKey(block);
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  if (!key) return std::move(key).error();
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error{"private key does not match public key"};
  }
  return KeyPair{std::move(*chain), std::move(*key)};
}

}  // namespace corvex::tls
