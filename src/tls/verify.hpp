// Peer-certificate checks shared by both TLS sides: CA pools from PEM texts
// and the exact-certificate hook that pins the peer to certificates given in
// those texts.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/notice.hpp"
#include "tls/allow_list.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls {

/// The decoded bytes of every PEM block (of any type) of every item's text,
/// in order: what a peer certificate's DER is compared with.
std::vector<std::string> pinnedBlocks(const config::List<config::CertItem>& items);

/// True when one of `peerDer` equals one of `blocks`, byte for byte.
bool matchesPinned(const std::vector<std::string>& peerDer, const std::vector<std::string>& blocks);

/// Every certificate that a pool built from `items` holds, in order. A text
/// without a certificate that parses adds the warning "Falied to load CA
/// certificate file: %s." with the item's path; its other blocks are skipped
/// the same way.
std::vector<X509Ptr> caPoolCertificates(const config::List<config::CertItem>& items,
                                        std::vector<Notice>& warnings);

/// Makes `certs` the whole verification store of `ctx` (an empty list leaves
/// a store that trusts nothing). Every one of them is a trust anchor as it
/// stands, so a pool may name a service's own certificate, not only a root.
/// False when OpenSSL refuses a certificate.
bool useCaPool(SSL_CTX* ctx, const std::vector<X509Ptr>& certs);

/// How a peer's certificates are checked once the TLS layer has them.
struct PeerCheck {
  bool verifyChain = true;          // run the standard chain (and name) check first
  bool pinned = false;              // then require a match with `blocks` (see pinCandidates)
  std::vector<std::string> blocks;  // see pinnedBlocks
  AllowList allow;                  // then, when not empty, an identity it lists
};

/// Installs `check` as the certificate verification of `ctx`; it runs only in
/// handshakes where the peer's certificates are verified at all (the verify
/// mode decides that). The pin is matched against the certificates the peer
/// stands behind: after chain verification the chain it built, trust anchor
/// included; without it the leaf and those of the sent list that provably
/// issued it (provenBySignatures). A failed pin fails the handshake with the
/// verify result X509_V_ERR_APPLICATION_VERIFICATION.
void installPeerCheck(SSL_CTX* ctx, PeerCheck check);

/// True when the handshake of `ssl` failed because no peer certificate
/// matched a pinned one.
bool failedPinnedCheck(const SSL* ssl);

/// False when the peer check of the context of `ssl` leaves the chain
/// unverified (only a public key is checked); true otherwise.
bool verifiesChain(const SSL* ssl);

/// True when the handshake of `ssl` failed because the peer's certificate
/// matched no entry of the side's allow-lists.
bool peerNotAllowed(const SSL* ssl);

/// The identity by which the allow-lists let the peer of `ssl` in (see
/// allowedIdentity); empty without allow-lists or in a resumed session.
std::string allowedPeer(const SSL* ssl);

}  // namespace corvex::tls
