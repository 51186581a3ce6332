// The certificates a TLS context presents, and which of them one handshake
// uses when there are several.
#pragma once

#include <openssl/ssl.h>

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tls/key_pair.hpp"

namespace corvex::tls {

enum class CertificateRole { Server, Client };

/// Index of the pair a handshake presents: a server takes the first whose
/// leaf is valid for the name the client asked for (`serverName`, may be
/// empty); a client takes the first whose chain ends at a CA the server
/// named (`acceptedIssuers`, may be empty). Without a match: the first.
std::size_t chooseCertificate(const std::vector<KeyPair>& pairs, CertificateRole role,
                              std::string_view serverName,
                              const STACK_OF(X509_NAME) * acceptedIssuers);

/// Makes `pairs` (at least one, in configuration order) the certificates of
/// `ctx`: the first by default, another where chooseCertificate picks it.
Status useCertificates(SSL_CTX* ctx, std::vector<KeyPair> pairs, CertificateRole role);

}  // namespace corvex::tls
