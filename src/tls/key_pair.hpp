// X509KeyPair: a certificate chain with its private key, from PEM texts.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tls/legacy_pem.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls {

/// A certificate chain, leaf first, and the private key of the leaf.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};

/// Pairs the certificates of `certPem` with the first PEM block of `keyPem`.
/// A key block with a DEK-Info header is decrypted with `passphrase` first
/// (failing with kIncorrectPassword on a wrong or empty one); otherwise the
/// pass phrase is not used. Fails when there is no certificate, no private
/// key, or a key that does not belong to the leaf certificate.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase);

}  // namespace corvex::tls
