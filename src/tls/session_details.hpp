// What a finished TLS handshake agreed on, as a plain value for the
// connection log.
#pragma once

#include <openssl/types.h>

#include <string>

namespace corvex::tls {

/// What one TLS side of a connection agreed on: version, cipher suite,
/// server name, ALPN protocol, resumption and the peer's certificate.
struct SessionDetails {
  std::string version;     // e.g. "TLSv1.3"
  std::string cipher;      // e.g. "TLS_AES_128_GCM_SHA256"
  std::string serverName;  // the name the client asked for; empty when none
  std::string alpn;        // the protocol agreed on; empty when none
  bool resumed = false;
  std::string peerSubject;      // empty when the peer sent no certificate
  std::string peerFingerprint;  // SHA-256 of the peer's certificate, hex with colons
  std::string peerCommonName;   // the CN of the peer certificate's subject
  bool peerVerified = false;    // a peer certificate was sent and its chain verified
  std::string allowedAs;        // the identity an allow-list matched; empty when none
};

/// The details of an established session.
SessionDetails sessionDetails(const SSL* ssl);

}  // namespace corvex::tls
