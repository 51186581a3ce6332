// Sessions a connect side keeps from its backend's handshakes, so that
// later connections resume them instead of making a full handshake.
#include "tls/client_sessions.hpp"

#include <openssl/x509_vfy.h>

#include <utility>

#include "tls/verify.hpp"

namespace corvex::tls {

namespace {

bool usableAt(const SSL_SESSION* session, std::time_t now) {
  return SSL_SESSION_is_resumable(session) == 1 &&
         SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now;
}

// A resumed session skips the certificate checks, so only a handshake that
// passed them may leave one: a peer check the verify mode turned off has
// nothing to pass, a failed one never gets this far, and the verify result
// says what the chain check found.
bool passedPeerChecks(const SSL* ssl) {
  if (peerNotAllowed(ssl)) return false;
  return SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE || SSL_get_verify_result(ssl) == X509_V_OK;
}

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* store = ContextOwned<ClientSessionStore>::get(SSL_get_SSL_CTX(ssl));
  if (store == nullptr || !passedPeerChecks(ssl)) return 0;  // the library frees it
  store->keep(SslSessionPtr(session));
  return 1;
}

}  // namespace

void ClientSessionStore::keep(SslSessionPtr session) {
  const std::lock_guard lock(mutex_);
  sessions_.push_front(std::move(session));
  if (sessions_.size() > kCapacity) sessions_.pop_back();
}

SslSessionPtr ClientSessionStore::take(std::time_t now) {
  const std::lock_guard lock(mutex_);
  while (!sessions_.empty()) {
    SSL_SESSION* newest = sessions_.front().get();
    if (!usableAt(newest, now)) {
      sessions_.pop_front();
      continue;
    }
    if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) {
      SslSessionPtr taken = std::move(sessions_.front());
      sessions_.pop_front();
      return taken;
    }
    SSL_SESSION_up_ref(newest);
    return SslSessionPtr(newest);
  }
  return nullptr;
}

std::size_t ClientSessionStore::size() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

void enableSessionReuse(SSL_CTX* ctx) {
  ContextOwned<ClientSessionStore>::set(ctx, std::make_unique<ClientSessionStore>());
  // A client never looks in the library's own store for its next
  // connection, so nothing is put there.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepNewSession);
}

void offerStoredSession(SSL* ssl) {
  auto* store = ContextOwned<ClientSessionStore>::get(SSL_get_SSL_CTX(ssl));
  if (store == nullptr) return;
  // The session takes its own reference.
  if (SslSessionPtr session = store->take(std::time(nullptr))) SSL_set_session(ssl, session.get());
}

const ClientSessionStore* sessionStoreOf(const SSL_CTX* ctx) {
  return ContextOwned<ClientSessionStore>::get(ctx);
}

}  // namespace corvex::tls
