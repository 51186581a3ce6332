// A self-signed certificate that every test of one binary may share, and
// OpenSSL contexts that present it.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "support/certs.hpp"

namespace corvex::test {

/// A self-signed leaf certificate for "localhost", made on first use and
/// removed when the test binary exits.
const CertFiles& sharedSelfSigned();

/// A new context of `method` that presents the shared certificate when
/// `presentsCertificate`, and checks no peer.
std::shared_ptr<SSL_CTX> sharedSelfSignedContext(const SSL_METHOD* method,
                                                 bool presentsCertificate);

}  // namespace corvex::test
