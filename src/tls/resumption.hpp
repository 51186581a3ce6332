// Session resumption on a listen side: ticket keys shared by every context
// it builds, and the count of full and resumed handshakes.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/model.hpp"

namespace corvex::tls {

/// The ticket keys of one listen side. Every context the side builds (a
/// certificate reload's too) uses the same store, so tickets outlive the
/// context that issued them; a key reload replaces the keys whole while
/// handshakes on the workers read them.
class TicketKeyStore {
 public:
  /// `keys` is not empty; the first one encrypts new tickets.
  explicit TicketKeyStore(std::vector<config::TicketKey> keys);
  ~TicketKeyStore();
  TicketKeyStore(const TicketKeyStore&) = delete;
  TicketKeyStore& operator=(const TicketKeyStore&) = delete;

  /// Puts `keys` (not empty) in place of the current ones.
  void replace(std::vector<config::TicketKey> keys);

  /// The key that encrypts new tickets.
  config::TicketKey current() const;

  /// The key whose name a ticket carries, or nothing when the store has none
  /// of that name (its key has been rotated out).
  std::optional<config::TicketKey> find(const unsigned char* name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<config::TicketKey> keys_;
};

/// How the sessions of a listen side resume, and who hears of each
/// finished handshake.
struct SessionResumption {
  /// Null: the library's own ticket keys, made afresh for every context.
  std::shared_ptr<const TicketKeyStore> ticketKeys;
  /// Told on the handshake's thread whether the session was resumed; may be
  /// empty.
  std::function<void(bool resumed)> handshakeDone;
};

/// Sets `resumption` on a server context whose other settings are made
/// (custom ones included). Tickets turned off there stay off: the keys are
/// then left unused.
void applyResumption(SSL_CTX* ctx, const SessionResumption& resumption);

}  // namespace corvex::tls
