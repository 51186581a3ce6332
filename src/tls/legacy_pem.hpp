// Decryption of private keys in the legacy PEM form (Proc-Type/DEK-Info headers).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvex::tls {

/// The error of a wrong or empty pass phrase, shown by the padding check.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

/// Decrypts `data` by the scheme that a DEK-Info value names ("CIPHER,HEXIV"
/// with DES-CBC, DES-EDE3-CBC, AES-128-CBC, AES-192-CBC or AES-256-CBC); the
/// key comes from the pass phrase by EVP_BytesToKey(MD5, salt = the first 8
/// bytes of the IV, one round). Fails with kIncorrectPassword when the
/// padding of the result is wrong, or with a text naming a malformed header.
Result<std::string> decryptLegacyPem(std::string_view dekInfo, std::string_view data,
                                     std::string_view passphrase);

}  // namespace corvex::tls
