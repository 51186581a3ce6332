// Owning handles for OpenSSL objects and the text of the library's last errors.
#include "tls/ossl.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace corvex::tls {

std::string lastOpenSslError() {
  std::string text;
  // Each call removes the oldest entry, so the loop ends and the text runs oldest first.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// Purpose -1 tests for no particular use, so the call only fills the cache and its result is
// dropped.
void readyForSharing(X509* cert) { (void)X509_check_purpose(cert, -1, 0); }

std::string newestOpenSslError(const char* fallback) {
  // Read before the clearing, which would leave 0 here and always yield the fallback.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace corvex::tls
