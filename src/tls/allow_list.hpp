// Which peers a side accepts by identity: DNS names, URI names and public
// keys a certificate must carry. Values in, verdicts out: no OpenSSL here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::tls {

/// One side's allow-list keys, checked and prepared.
struct AllowList {
  std::vector<std::string> names;  // allow-names, lower case; "*." matches one label
  std::vector<std::string> uris;   // allow-uris; a final "/*" or "/**" matches more path
  std::vector<std::string> keys;   // allow-keys as raw SHA-256 digests of the public key
  bool empty() const { return names.empty() && uris.empty() && keys.empty(); }
  /// True when a name or URI is listed: proof only in a verified certificate.
  bool listsNamesOrUris() const { return !names.empty() || !uris.empty(); }
};

/// What a peer's leaf certificate says about who it is.
struct PeerIdentity {
  std::vector<std::string> dnsNames;  // DNS subject alternative names
  std::string commonName;             // counts only without DNS names
  std::vector<std::string> uris;      // URI subject alternative names
  std::string keySha256;              // raw SHA-256 of the SubjectPublicKeyInfo
};

/// The keys' entries checked; fails naming the key and the first entry that
/// is malformed.
Result<AllowList> parseAllowList(const config::OptionalList<std::string>& names,
                                 const config::OptionalList<std::string>& uris,
                                 const config::OptionalList<std::string>& keys);

/// The identity by which `peer` is allowed, as the log names it
/// ("dns:api.example.org", "uri:spiffe://...", "key:sha256:..."); nothing
/// when no entry matches.
std::optional<std::string> allowedIdentity(const AllowList& allow, const PeerIdentity& peer);

/// True for a DNS name of letters, digits, "-" and "_" in non-empty labels,
/// optionally behind one leading "*." (as allow-names and server-names take
/// them; `name` in lower case).
bool isDnsPattern(std::string_view name);

/// `name` matches `pattern` ignoring case; "*.example.org" matches exactly
/// one more label.
bool dnsNameMatches(std::string_view pattern, std::string_view name);

/// `uri` matches `pattern` exactly, or for a pattern ending in "/*" with one
/// more path segment, for "/**" with any non-empty rest.
bool uriMatches(std::string_view pattern, std::string_view uri);

}  // namespace corvex::tls
