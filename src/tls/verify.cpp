// Peer-certificate checks shared by both TLS sides: CA pools from PEM texts
// and the exact-certificate hook. Which certificates count for the hook is
// decided in pin_rule; this file feeds it OpenSSL's view of the peer.
#include "tls/verify.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "tls/certificate_facts.hpp"
#include "tls/ossl.hpp"
#include "tls/pem.hpp"
#include "tls/pin_rule.hpp"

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

std::vector<std::string> dersOf(const std::vector<X509*>& certs) {
  std::vector<std::string> ders;
  ders.reserve(certs.size());
  for (X509* cert : certs) ders.push_back(derOf(cert));
  return ders;
}

// What the peer sent, leaf first. OpenSSL lists the leaf among the others as
// well; a repeat of it adds nothing.
std::vector<X509*> sentCertificates(X509_STORE_CTX* store) {
  std::vector<X509*> sent;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return sent;
  sent.push_back(leaf);
  if (STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(others); ++i) {
      X509* cert = sk_X509_value(others, i);
      if (X509_cmp(cert, leaf) != 0) sent.push_back(cert);
    }
  }
  return sent;
}

bool issued(X509* subject, X509* issuer) {
  if (X509_check_issued(issuer, subject) != X509_V_OK) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const bool signedByIssuer = key != nullptr && X509_verify(subject, key) == 1;
  ERR_clear_error();
  return signedByIssuer;
}

// The certificates a pin may match: the peer proved it owns the leaf; the
// rest count only where they provably issued it. After chain verification
// that is the chain verification built, up to its trust anchor from the pool;
// without it, what provenBySignatures keeps of the sent list.
std::vector<std::string> pinCandidates(X509_STORE_CTX* store, bool chainVerified) {
  if (chainVerified) {
    std::vector<X509*> chain;
    if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(store)) {
      for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(sk_X509_value(built, i));
    }
    return dersOf(chain);
  }
  std::vector<X509*> sent = sentCertificates(store);
  const std::size_t proven = provenBySignatures(
      sent.size(),
      [&](std::size_t subject, std::size_t issuer) { return issued(sent[subject], sent[issuer]); });
  sent.resize(proven);
  return dersOf(sent);
}

// What the allow-lists made of a session's peer.
struct AllowVerdict {
  bool refused = false;
  std::string identity;
};

// The allow-lists' verdict on the leaf, kept on the session for the log and
// for the failure's reason.
bool allowedByLists(X509_STORE_CTX* store, const AllowList& allow) {
  std::optional<std::string> identity;
  if (const X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    identity = allowedIdentity(allow, peerIdentity(leaf));
  }
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    SessionOwned<AllowVerdict>::set(
        ssl, std::make_unique<AllowVerdict>(AllowVerdict{!identity, identity.value_or("")}));
  }
  return identity.has_value();
}

// Replaces OpenSSL's own chain verification (SSL_CTX_set_cert_verify_callback):
// the chain check runs only where the policy verifies, the pin after it, the
// allow-lists last.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  const auto& check = *static_cast<const PeerCheck*>(arg);
  if (check.verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (check.pinned && !matchesPinned(pinCandidates(store, check.verifyChain), check.blocks)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (!check.allow.empty() && !allowedByLists(store, check.allow)) {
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
                                        std::vector<Notice>& warnings) {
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
    readyForSharing(cert.get());
    // The same certificate in two files is no error.
    if (X509_STORE_add_cert(store, cert.get()) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      X509_STORE_free(store);
      return false;
    }
    ERR_clear_error();
  }
  // Without this OpenSSL insists on a chain up to a self-signed root, and a
  // pool that names a service's own CA-issued certificate would trust nothing.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store);  // the context takes the store over
  return true;
}

void installPeerCheck(SSL_CTX* ctx, PeerCheck check) {
  // Owned by the context, so it is freed with the context however many
  // sessions still share it.
  SSL_CTX_set_cert_verify_callback(
      ctx, verifyPeer,
      ContextOwned<PeerCheck>::set(ctx, std::make_unique<PeerCheck>(std::move(check))));
}

bool failedPinnedCheck(const SSL* ssl) {
  return SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION && !peerNotAllowed(ssl);
}

bool verifiesChain(const SSL* ssl) {
  const PeerCheck* check = ContextOwned<PeerCheck>::get(SSL_get_SSL_CTX(ssl));
  return check == nullptr || check->verifyChain;
}

bool peerNotAllowed(const SSL* ssl) {
  const AllowVerdict* verdict = SessionOwned<AllowVerdict>::get(ssl);
  return verdict != nullptr && verdict->refused;
}

std::string allowedPeer(const SSL* ssl) {
  const AllowVerdict* verdict = SessionOwned<AllowVerdict>::get(ssl);
  return verdict != nullptr ? verdict->identity : std::string();
}

}  // namespace corvex::tls
