/*
 * Turns the configured names, URIs and key digests into an AllowList and decides whether a peer's
 * identity matches it. parseAllowList runs each list through checked() with a check that also
 * normalises: names become lower case and keys become raw digests. allowedIdentity relies on these
 * prepared forms and does not validate the patterns again, so lists should come from the parser.
 * Nothing is kept between calls.
 */
#include "tls/allow_list.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "tls/pem.hpp"

namespace corvex::tls {

namespace {

constexpr std::string_view kKeyPrefix = "sha256:";
constexpr std::size_t kSha256Bytes = 32;
constexpr std::size_t kMaxDnsName = 253;

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool isDnsPattern(std::string_view name) {
  // The wildcard is removed first, so the length limit and the label rules apply to the rest; "*."
  // alone fails as empty.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > kMaxDnsName) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // `label` counts the characters since the last dot, so a leading dot or two dots in a row
      // are refused here, and a trailing dot by the final test.
      if (label == 0) return false;
      label = 0;
    } else if (isLabelChar(c)) {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

namespace {

// A URI with a scheme, no white space, and "*" only as a final "/*" or "/**".
bool validUriPattern(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view fixed = uri;
  if (fixed.ends_with("/**")) {
    fixed.remove_suffix(2);
  } else if (fixed.ends_with("/*")) {
    fixed.remove_suffix(1);
  }
  return std::none_of(fixed.begin(), fixed.end(), [](char c) {
    return c == '*' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

Status malformed(std::string_view key, const std::string& entry) {
  return Error{std::string(key) + ": malformed entry \"" + entry + "\""};
}

// `check` returns the entry in its prepared form, or nothing to reject it. The first rejected
// entry ends the parse; an unset list gives an empty result.
template <class Check>
Result<std::vector<std::string>> checked(std::string_view key,
                                         const config::OptionalList<std::string>& entries,
                                         Check check) {
  std::vector<std::string> out;
  if (!entries) return out;
  for (const std::string& entry : *entries) {
    std::optional<std::string> prepared = check(entry);
    if (!prepared) return *malformed(key, entry);
    out.push_back(std::move(*prepared));
  }
  return out;
}

std::optional<std::string> keyDigest(std::string_view entry) {
  if (!entry.starts_with(kKeyPrefix)) return std::nullopt;
  const std::string_view encoded = entry.substr(kKeyPrefix.size());
  if (std::any_of(encoded.begin(), encoded.end(), [](char c) { return c == ' ' || c == '\n'; }))
    return std::nullopt;
  std::optional<std::string> digest = decodeBase64(encoded);
  // Insisting on exactly 32 bytes lets allowedIdentity compare the digest directly with the peer's
  // raw one.
  if (!digest || digest->size() != kSha256Bytes) return std::nullopt;
  return digest;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned value = 0;
    // Packs up to three bytes into 24 bits, with zeros for missing ones. A group of n bytes yields
    // n + 1 digits and then padding: a 32-byte digest ends in a group of two, giving three digits
    // and one "=", 44 characters in all.
    for (std::size_t j = 0; j < 3; ++j) {
      value = (value << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kDigits[(value >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace

Result<AllowList> parseAllowList(const config::OptionalList<std::string>& names,
                                 const config::OptionalList<std::string>& uris,
                                 const config::OptionalList<std::string>& keys) {
  AllowList list;
  auto dns = checked("allow-names", names, [](const std::string& entry) {
    const std::string lower = text::unicodeLower(entry);
    return isDnsPattern(lower) ? std::optional(lower) : std::nullopt;
  });
  if (!dns) return dns.error();
  auto uri = checked("allow-uris", uris, [](const std::string& entry) {
    return validUriPattern(entry) ? std::optional(entry) : std::nullopt;
  });
  if (!uri) return uri.error();
  auto key = checked("allow-keys", keys, [](const std::string& entry) { return keyDigest(entry); });
  if (!key) return key.error();
  list.names = std::move(*dns);
  list.uris = std::move(*uri);
  list.keys = std::move(*key);
  return list;
}

// Only `name` is lowered here, so `pattern` must already be lower case.
bool dnsNameMatches(std::string_view pattern, std::string_view name) {
  const std::string lowerName = text::unicodeLower(name);
  if (!pattern.starts_with("*.")) return pattern == lowerName;
  const std::size_t dot = lowerName.find('.');
  // Compares what follows the first dot: "a.example.org" leaves "example.org" and matches
  // "*.example.org", while "a.b.example.org" leaves "b.example.org" and does not.
  return dot != std::string::npos && dot > 0 && lowerName.substr(dot + 1) == pattern.substr(2);
}

bool uriMatches(std::string_view pattern, std::string_view uri) {
  if (pattern.ends_with("/**")) {
    const std::string_view base = pattern.substr(0, pattern.size() - 2);  // keeps the "/"
    return uri.size() > base.size() && uri.starts_with(base);
  }
  if (pattern.ends_with("/*")) {
    const std::string_view base = pattern.substr(0, pattern.size() - 1);
    if (uri.size() <= base.size() || !uri.starts_with(base)) return false;
    return uri.substr(base.size()).find('/') == std::string_view::npos;
  }
  return pattern == uri;
}

std::optional<std::string> allowedIdentity(const AllowList& allow, const PeerIdentity& peer) {
  std::vector<std::string> names = peer.dnsNames;
  // The common name is a fallback: a certificate with even one DNS name is judged by its DNS names
  // alone.
  if (names.empty() && !peer.commonName.empty()) names.push_back(peer.commonName);
  for (const std::string& pattern : allow.names) {
    for (const std::string& name : names) {
      if (dnsNameMatches(pattern, name)) return "dns:" + text::unicodeLower(name);
    }
  }
  for (const std::string& pattern : allow.uris) {
    for (const std::string& uri : peer.uris) {
      if (uriMatches(pattern, uri)) return "uri:" + uri;
    }
  }
  for (const std::string& key : allow.keys) {
    // An empty digest means that none could be computed, and must not count as a match.
    if (!peer.keySha256.empty() && key == peer.keySha256) {
      return "key:sha256:" + base64(key);
    }
  }
  return std::nullopt;
}

}  // namespace corvex::tls
