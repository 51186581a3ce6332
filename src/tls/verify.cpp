// Peer-certificate checks shared by both TLS sides: CA pools from PEM texts
// and the exact-certificate hook.
#include "tls/verify.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "tls/pem.hpp"

namespace corvex::tls {

namespace {

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// The leaf and every further certificate the peer sent, as DER.
std::vector<std::string> peerCertificates(X509_STORE_CTX* store) {
  std::vector<std::string> ders;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) ders.push_back(derOf(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) ders.push_back(derOf(sk_X509_value(sent, i)));
  }
  return ders;
}

// The check lives in the context's ex_data, so it is freed with the context
// however many sessions still share it.
int peerCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<PeerCheck*>(data);
      });
  return index;
}

// Replaces OpenSSL's own chain verification (SSL_CTX_set_cert_verify_callback):
// the chain check runs only where the policy verifies, the pin after it.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  const auto& check = *static_cast<const PeerCheck*>(arg);
  if (check.verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (check.pinned && !matchesPinned(peerCertificates(store), check.blocks)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

X509Ptr parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::vector<std::string> pinnedBlocks(const config::List<config::CertItem>& items) {
  std::vector<std::string> blocks;
  if (!items) return blocks;
  for (const auto& item : *items) {
    for (PemBlock& block : decodeAllPem(item.CertPem)) blocks.push_back(std::move(block.bytes));
  }
  return blocks;
}

bool matchesPinned(const std::vector<std::string>& peerDer,
                   const std::vector<std::string>& blocks) {
  return std::any_of(peerDer.begin(), peerDer.end(), [&](const std::string& der) {
    return !der.empty() && std::find(blocks.begin(), blocks.end(), der) != blocks.end();
  });
}

std::vector<X509Ptr> caPoolCertificates(const config::List<config::CertItem>& items,
                                        std::vector<Warning>& warnings) {
  std::vector<X509Ptr> certs;
  if (!items) return certs;
  for (const auto& item : *items) {
    bool found = false;
    for (const PemBlock& block : decodeAllPem(item.CertPem)) {
      if (block.type != "CERTIFICATE") continue;
      if (X509Ptr cert = parseDer(block.bytes)) {
        certs.push_back(std::move(cert));
        found = true;
      }
    }
    if (!found)
      warnings.push_back({"Falied to load CA certificate file: %s.", {item.CertFile}, {}});
  }
  ERR_clear_error();
  return certs;
}

bool useCaPool(SSL_CTX* ctx, const std::vector<X509Ptr>& certs) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return false;
  for (const X509Ptr& cert : certs) {
    // The same certificate in two files is no error.
    if (X509_STORE_add_cert(store, cert.get()) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      X509_STORE_free(store);
      return false;
    }
    ERR_clear_error();
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context takes the store over
  return true;
}

void installPeerCheck(SSL_CTX* ctx, PeerCheck check) {
  auto owned = std::make_unique<PeerCheck>(std::move(check));
  delete static_cast<PeerCheck*>(SSL_CTX_get_ex_data(ctx, peerCheckIndex()));
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, owned.get());
  SSL_CTX_set_ex_data(ctx, peerCheckIndex(), owned.release());
}

bool failedPinnedCheck(const SSL* ssl) {
  return SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION;
}

}  // namespace corvex::tls
