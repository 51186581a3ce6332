// Session resumption on a listen side: ticket keys shared by every context
// it builds, and the count of full and resumed handshakes.
#include "tls/resumption.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "tls/ossl.hpp"

namespace corvex::tls {

namespace {

// What the OpenSSL callbacks of a context reach through its ex_data.
struct HeldTicketKeys {
  std::shared_ptr<const TicketKeyStore> store;
};
struct HeldHandshakeHook {
  std::function<void(bool resumed)> done;
};

// The AES block: the IV of AES-256-CBC.
constexpr int kTicketIvSize = 16;

void cleanse(std::vector<config::TicketKey>& keys) {
  if (!keys.empty()) OPENSSL_cleanse(keys.data(), keys.size() * sizeof(config::TicketKey));
}

// Keys the ticket's HMAC-SHA256 and AES-256-CBC with `key`. The parameter
// constructors take mutable pointers, but setting the parameters only reads.
bool keyTicket(const config::TicketKey& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
               EVP_MAC_CTX* mac, bool encrypt) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.macKey.data()), key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
  return EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv,
                           encrypt ? 1 : 0) == 1;
}

// OpenSSL's ticket key callback: 2 when the ticket is keyed (and is to be
// renewed), 0 when no key has its name (a full handshake follows), -1 on
// failure. Every resumption renews: with 1 OpenSSL hands a resumed session no
// new ticket, so a client that uses each TLS 1.3 ticket once (as it should)
// could not resume a second time, and a ticket of an older key would stay.
int onTicket(SSL* session, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
             EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt) {
  const HeldTicketKeys* held = ContextOwned<HeldTicketKeys>::get(SSL_get_SSL_CTX(session));
  if (held == nullptr) return -1;
  if (encrypt == 1) {
    config::TicketKey key = held->store->current();
    const bool keyed = RAND_bytes(iv, kTicketIvSize) == 1 && keyTicket(key, iv, cipher, mac, true);
    std::memcpy(name, key.name.data(), key.name.size());
    OPENSSL_cleanse(&key, sizeof key);
    return keyed ? 1 : -1;
  }
  std::optional<config::TicketKey> found = held->store->find(name);
  if (!found) return 0;
  const bool keyed = keyTicket(*found, iv, cipher, mac, false);
  OPENSSL_cleanse(&*found, sizeof *found);
  if (!keyed) return -1;
  return 2;
}

void onInfo(const SSL* session, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  const HeldHandshakeHook* hook = ContextOwned<HeldHandshakeHook>::get(SSL_get_SSL_CTX(session));
  if (hook != nullptr) hook->done(SSL_session_reused(session) == 1);
}

}  // namespace

TicketKeyStore::TicketKeyStore(std::vector<config::TicketKey> keys) : keys_(std::move(keys)) {}

TicketKeyStore::~TicketKeyStore() { cleanse(keys_); }

void TicketKeyStore::replace(std::vector<config::TicketKey> keys) {
  const std::lock_guard lock(mutex_);
  cleanse(keys_);
  keys_ = std::move(keys);
}

config::TicketKey TicketKeyStore::current() const {
  const std::lock_guard lock(mutex_);
  return keys_.front();
}

std::optional<config::TicketKey> TicketKeyStore::find(const unsigned char* name) const {
  const std::lock_guard lock(mutex_);
  for (const config::TicketKey& key : keys_) {
    if (std::memcmp(key.name.data(), name, key.name.size()) == 0) return key;
  }
  return std::nullopt;
}

void applyResumption(SSL_CTX* ctx, const SessionResumption& resumption) {
  if (resumption.ticketKeys && (SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET) == 0) {
    ContextOwned<HeldTicketKeys>::set(
        ctx, std::make_unique<HeldTicketKeys>(HeldTicketKeys{resumption.ticketKeys}));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicket);
  }
  if (resumption.handshakeDone) {
    ContextOwned<HeldHandshakeHook>::set(
        ctx, std::make_unique<HeldHandshakeHook>(HeldHandshakeHook{resumption.handshakeDone}));
    SSL_CTX_set_info_callback(ctx, onInfo);
  }
}

}  // namespace corvex::tls
