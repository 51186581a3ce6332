// Sets the values of a "custom" TLS settings string on an OpenSSL context.
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>

#include "tls/custom.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls {

namespace {

// IANA number -> OpenSSL name of every TLS 1.2-and-earlier suite this build
// of the library knows, weak ones included, so that the settings can name
// them even where the default list leaves them out.
const std::map<std::uint16_t, std::string>& libraryCipherNames() {
  static const std::map<std::uint16_t, std::string> names = [] {
    std::map<std::uint16_t, std::string> table;
    const SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) return table;
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL");
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      if (std::string_view(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") continue;
      table.emplace(SSL_CIPHER_get_protocol_id(cipher), SSL_CIPHER_get_name(cipher));
    }
    ERR_clear_error();
    return table;
  }();
  return names;
}

Error refused(const std::string& what) {
  return Error{"cannot set " + what + ": " + lastOpenSslError()};
}

Status applyVersions(const CustomSettings& settings, SSL_CTX* ctx) {
  // SSL 3.0 is accepted as a bound here, but this OpenSSL build has no SSL 3.0
  // left, so a maximum of 0x0300 makes every handshake fail, as it would
  // with a peer that cannot speak it.
  if (settings.minVersion && !SSL_CTX_set_min_proto_version(ctx, *settings.minVersion)) {
    return refused("the minimum protocol version");
  }
  if (settings.maxVersion && !SSL_CTX_set_max_proto_version(ctx, *settings.maxVersion)) {
    return refused("the maximum protocol version");
  }
  return std::nullopt;
}

// Only the TLS 1.0-1.2 list is changed; TLS 1.3 suites are set apart in
// OpenSSL and stay at their defaults. Suites this build of the library lacks
// (OpenSSL 3 leaves out RC4 and, as built here, 3DES) are left out. When none of the listed suites
// is available, OpenSSL still installs the list (TLS 1.3 suites only) but reports "no cipher
// match": TLS 1.2 and earlier then have no suite to offer, which is what such a list asks.
Status applyCipherSuites(const std::vector<std::uint16_t>& ids, SSL_CTX* ctx) {
  std::string list;
  for (std::uint16_t id : ids) {
    const auto found = libraryCipherNames().find(id);
    if (found == libraryCipherNames().end()) continue;
    if (!list.empty()) list += ':';
    list += found->second;
  }
  if (list.empty()) {
    SSL_CTX_set_cipher_list(ctx, "-ALL");
    ERR_clear_error();
    return std::nullopt;
  }
  if (!SSL_CTX_set_cipher_list(ctx, list.c_str())) return refused("the cipher suites");
  return std::nullopt;
}

int groupNid(std::uint16_t group) {
  switch (group) {
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    case 29:
      return NID_X25519;
    default:
      return NID_undef;
  }
}

Status applyCurves(const std::vector<std::uint16_t>& groups, SSL_CTX* ctx) {
  // OpenSSL refuses a list that names a group twice; the first place counts.
  std::vector<int> nids;
  for (std::uint16_t group : groups) {
    const int nid = groupNid(group);
    if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
  }
  if (!SSL_CTX_set1_groups(ctx, nids.data(), nids.size())) return refused("the curve preferences");
  return std::nullopt;
}

// The wire list is owned by the context, so the server's selection callback
// can use it for as long as the context exists.
struct AlpnWireList {
  std::string bytes;
};
using OwnedAlpn = ContextOwned<AlpnWireList>;

// The server's order wins: the first of its names that the client offers.
// Without a common name the handshake goes on without ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength,
               const unsigned char* offered, unsigned int offeredLength, void* arg) {
  const std::string* wire = &static_cast<const AlpnWireList*>(arg)->bytes;
  unsigned char* chosen = nullptr;
  const int result = SSL_select_next_proto(
      &chosen, outLength, reinterpret_cast<const unsigned char*>(wire->data()),
      static_cast<unsigned int>(wire->size()), offered, offeredLength);
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Status applyNextProtos(const std::vector<std::string>& names, SSL_CTX* ctx) {
  // The wire format cannot carry an empty name or one over 255 bytes, and
  // OpenSSL refuses a list holding one; such names are left out.
  auto list = std::make_unique<AlpnWireList>();
  std::string& wire = list->bytes;
  for (const auto& name : names) {
    if (name.empty() || name.size() > 255) continue;
    wire += static_cast<char>(name.size());
    wire += name;
  }
  if (wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx, nullptr, 0);
    SSL_CTX_set_alpn_select_cb(ctx, nullptr, nullptr);
    OwnedAlpn::set(ctx, nullptr);
    return std::nullopt;
  }
  // Both roles are set: a context serves either as client or as server, and
  // OpenSSL uses only the half that fits its role.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    return refused("the application protocols");
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, OwnedAlpn::set(ctx, std::move(list)));
  return std::nullopt;
}

void applySessionTickets(bool disabled, SSL_CTX* ctx) {
  // TLS 1.3 sends tickets after the handshake whatever SSL_OP_NO_TICKET says;
  // a ticket count of 0 stops that too.
  if (disabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  } else {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 2);  // OpenSSL's default
  }
}

}  // namespace

const std::string* alpnWireList(const SSL_CTX* ctx) {
  const AlpnWireList* list = OwnedAlpn::get(ctx);
  return list != nullptr ? &list->bytes : nullptr;
}

Status applySettings(const CustomSettings& settings, SSL_CTX* ctx) {
  if (Status error = applyVersions(settings, ctx)) return error;
  if (settings.cipherSuites) {
    if (Status error = applyCipherSuites(*settings.cipherSuites, ctx)) return error;
  }
  if (settings.curvePreferences) {
    if (Status error = applyCurves(*settings.curvePreferences, ctx)) return error;
  }
  if (settings.nextProtos) {
    if (Status error = applyNextProtos(*settings.nextProtos, ctx)) return error;
  }
  if (settings.sessionTicketsDisabled) applySessionTickets(*settings.sessionTicketsDisabled, ctx);
  // dynamicRecordSizingDisabled needs nothing: OpenSSL has no dynamic record
  // sizing and already fills records up to the maximum size on large writes.
  return std::nullopt;
}

}  // namespace corvex::tls
