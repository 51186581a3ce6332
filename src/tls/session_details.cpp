// What a finished TLS handshake agreed on, read from the session.
#include "tls/session_details.hpp"

#include <openssl/ssl.h>

#include "tls/certificate_facts.hpp"
#include "tls/verify.hpp"

namespace corvex::tls {

SessionDetails sessionDetails(const SSL* ssl) {
  SessionDetails details;
  details.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    // Null for a cipher without a standard name; OpenSSL's own name for it is logged instead.
    const char* name = SSL_CIPHER_standard_name(cipher);
    details.cipher = name != nullptr ? name : SSL_CIPHER_get_name(cipher);
  }
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    details.serverName = name;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  // ALPN names carry no terminating zero, so the length must bound the copy; a null pointer means
  // nothing was agreed.
  if (alpn != nullptr) details.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  details.resumed = SSL_session_reused(ssl) == 1;
  // The pointer is borrowed, so nothing is freed here. Without a peer certificate
  // SSL_get_verify_result still gives X509_V_OK, so it is asked only inside this branch.
  if (const X509* peer = SSL_get0_peer_certificate(ssl)) {
    details.peerSubject = tls::subjectText(peer);
    details.peerFingerprint = tls::sha256Fingerprint(peer);
    details.peerCommonName = tls::commonName(peer);
    details.peerVerified = SSL_get_verify_result(ssl) == X509_V_OK;
    details.allowedAs = tls::allowedPeer(ssl);
  }
  return details;
}

}  // namespace corvex::tls
