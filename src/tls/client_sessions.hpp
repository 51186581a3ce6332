// Sessions a connect side keeps from its backend's handshakes, so that
// later connections resume them instead of making a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "tls/ossl.hpp"

namespace corvex::tls {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OsslFree<&SSL_SESSION_free>>;

/// The sessions of one client context, which stands for one backend, one
/// server name and one set of trust settings: a session is never offered to
/// a connection whose checks differ from those of the handshake that made it.
/// Shared by the workers' handshakes, so guarded by a lock (held only to move
/// a pointer). The newest session is offered first; a TLS 1.3 session (a
/// ticket) is handed out once, as the protocol asks, while an older
/// protocol's session stays for further resumptions until it expires or the
/// library marks it unusable. At most kCapacity are kept, the oldest go first.
class ClientSessionStore {
 public:
  static constexpr std::size_t kCapacity = 64;

  /// Keeps `session` (its reference is the store's now).
  void keep(SslSessionPtr session);
  /// A session to offer, still valid at `now`; null when none is left.
  SslSessionPtr take(std::time_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SslSessionPtr> sessions_;  // the newest at the front
};

/// Makes `ctx` (a client context) keep the session of every handshake whose
/// peer checks passed, in a store the context owns.
void enableSessionReuse(SSL_CTX* ctx);

/// Offers a stored session to `ssl`, a client session not started yet; does
/// nothing when its context keeps no sessions or has none left.
void offerStoredSession(SSL* ssl);

/// The store of `ctx`; null when it keeps no sessions.
const ClientSessionStore* sessionStoreOf(const SSL_CTX* ctx);

}  // namespace corvex::tls
