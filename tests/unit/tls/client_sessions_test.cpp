#include "tls/client_sessions.hpp"

#include <gtest/gtest.h>

namespace corvex::tls {
namespace {

constexpr std::time_t kNow = 1'800'000'000;

// A resumable session of `version` made at `madeAt`, valid for an hour; `id`
// tells sessions apart.
SslSessionPtr session(int version, unsigned char id, std::time_t madeAt = kNow) {
  SslSessionPtr made(SSL_SESSION_new());
  const unsigned char sessionId[1] = {id};
  SSL_SESSION_set1_id(made.get(), sessionId, 1);
  SSL_SESSION_set_protocol_version(made.get(), version);
  SSL_SESSION_set_time(made.get(), static_cast<long>(madeAt));
  SSL_SESSION_set_timeout(made.get(), 3600);
  return made;
}

unsigned char idOf(const SslSessionPtr& taken) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(taken.get(), &length);
  return length == 1 ? id[0] : 0;
}

TEST(ClientSessionStore, ATicketIsHandedOutOnceAnOlderSessionAgain) {
  ClientSessionStore store;
  store.keep(session(TLS1_2_VERSION, 1));
  store.keep(session(TLS1_3_VERSION, 2));
  store.keep(session(TLS1_3_VERSION, 3));
  // Newest first; each TLS 1.3 ticket once, then the TLS 1.2 session stays.
  for (const unsigned char expected : {3, 2, 1, 1, 1}) {
    const SslSessionPtr taken = store.take(kNow);
    ASSERT_TRUE(taken);
    EXPECT_EQ(idOf(taken), expected);
  }
  EXPECT_EQ(store.size(), 1u);
}

TEST(ClientSessionStore, ExpiredAndUnusableSessionsAreDropped) {
  ClientSessionStore store;
  store.keep(session(TLS1_2_VERSION, 1));
  store.keep(session(TLS1_3_VERSION, 2, kNow - 7200));  // expired an hour ago
  SslSessionPtr withoutId(SSL_SESSION_new());           // nothing to resume with
  SSL_SESSION_set_protocol_version(withoutId.get(), TLS1_2_VERSION);
  SSL_SESSION_set_time(withoutId.get(), static_cast<long>(kNow));
  store.keep(std::move(withoutId));
  const SslSessionPtr taken = store.take(kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(idOf(taken), 1);
  EXPECT_EQ(store.size(), 1u);
  // An hour later nothing is left.
  EXPECT_FALSE(store.take(kNow + 3600));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ClientSessionStore, KeepsTheNewestUpToItsCapacity) {
  ClientSessionStore store;
  for (std::size_t i = 0; i < ClientSessionStore::kCapacity + 5; ++i) {
    store.keep(session(TLS1_3_VERSION, static_cast<unsigned char>(i + 1)));
  }
  EXPECT_EQ(store.size(), ClientSessionStore::kCapacity);
  std::size_t handedOut = 0;
  unsigned char last = 0;
  while (const SslSessionPtr taken = store.take(kNow)) {
    ++handedOut;
    last = idOf(taken);
  }
  EXPECT_EQ(handedOut, ClientSessionStore::kCapacity);
  EXPECT_EQ(last, 6);  // the five oldest went first
}

}  // namespace
}  // namespace corvex::tls
