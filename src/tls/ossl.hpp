// Owning handles for OpenSSL objects and the text of the library's last errors.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace corvex::tls {

/// Calls the library's own free routine, so every object has exactly one owner.
template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslFree<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslFree<&SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<&X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<&BIO_free_all>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<&EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, OsslFree<&EVP_CIPHER_free>>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OsslFree<&OSSL_LIB_CTX_free>>;

/// Drains the thread's OpenSSL error queue into one line ("; " between the
/// entries); "unknown OpenSSL error" when the queue is empty.
std::string lastOpenSslError();

}  // namespace corvex::tls
