// Facts about certificates for the log and the metrics: validity end, subject, fingerprint.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tls/allow_list.hpp"

namespace corvex::tls {

/// The end of validity, in Unix seconds, of the first certificate in `pem`.
Result<std::int64_t> certificateNotAfter(std::string_view pem);

/// The subject in the one-line form of RFC 2253, e.g. "CN=a,O=b".
std::string subjectText(const X509* cert);

/// The last common name (CN) of the certificate's subject, UTF-8; empty when
/// it has none.
std::string commonName(const X509* cert);

/// Who the certificate says its holder is: DNS and URI names, common name,
/// and the SHA-256 of its public key.
PeerIdentity peerIdentity(const X509* cert);

/// The SHA-256 digest of the certificate's DER form, upper-case hex bytes
/// joined by colons.
std::string sha256Fingerprint(const X509* cert);

}  // namespace corvex::tls
