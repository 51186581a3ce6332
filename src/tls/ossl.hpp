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

/// The text of the newest entry of the thread's OpenSSL error queue, or
/// `fallback` when it is empty; the queue is cleared. For failures of one
/// connection, where the newest entry says what went wrong.
std::string newestOpenSslError(const char* fallback);

/// Prepares a certificate that handshakes on several threads will use.
/// OpenSSL fills a certificate's extension cache the first time it looks at
/// it, under the certificate's own lock, while other threads read the cache
/// without one: filled here, once, before the certificate is shared.
void readyForSharing(X509* cert);

/// How ExOwned reaches the ex_data slots of an OpenSSL object type.
template <class Object>
struct ExData;

template <>
struct ExData<SSL_CTX> {
  static void* get(const SSL_CTX* ctx, int index) { return SSL_CTX_get_ex_data(ctx, index); }
  static void set(SSL_CTX* ctx, int index, void* data) { SSL_CTX_set_ex_data(ctx, index, data); }
  static int newIndex(CRYPTO_EX_free* free) {
    return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free);
  }
};

template <>
struct ExData<SSL> {
  static void* get(const SSL* ssl, int index) { return SSL_get_ex_data(ssl, index); }
  static void set(SSL* ssl, int index, void* data) { SSL_set_ex_data(ssl, index, data); }
  static int newIndex(CRYPTO_EX_free* free) {
    return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free);
  }
};

/// A value of type T that an OpenSSL object owns: the object frees it when
/// it is freed itself, whoever holds it last. Each T has its own slot, so T
/// is a type made for the purpose.
template <class Object, class T>
class ExOwned {
 public:
  static T* get(const Object* object) {
    return static_cast<T*>(ExData<Object>::get(object, slot()));
  }
  /// Hands `value` (or nothing) to the object, freeing what it held before;
  /// returns the value as the object now holds it.
  static T* set(Object* object, std::unique_ptr<T> value) {
    delete get(object);
    T* held = value.release();
    ExData<Object>::set(object, slot(), held);
    return held;
  }

 private:
  static int slot() {
    static const int index = ExData<Object>::newIndex(
        [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<T*>(data); });
    return index;
  }
};

/// Owned by a TLS context, shared by its sessions.
template <class T>
using ContextOwned = ExOwned<SSL_CTX, T>;

/// Owned by one TLS session.
template <class T>
using SessionOwned = ExOwned<SSL, T>;

}  // namespace corvex::tls
