// Account look-ups against the real account database.
#include "platform/accounts.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace corvex::platform {
namespace {

// Returns a copy of the name, because getpwuid points into storage that a later look-up may
// overwrite. A user without an entry gives an empty name.
std::string ownName() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : "";
}

TEST(Accounts, CurrentUserIsTheRealUser) {
  const auto name = currentUserName();
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, ownName());
}

TEST(Accounts, EmptyGroupTakesThePrimaryGroup) {
  const auto ids = GetUserIds(ownName(), "");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(ids->uid, ::getuid());
  // Compared with the group in the account entry, not with getgid(), as the process may be running
  // under another group.
  EXPECT_EQ(ids->gid, ::getpwuid(::getuid())->pw_gid);
}

TEST(Accounts, NamedGroupWins) {
  const group* other = ::getgrnam("nogroup");
  if (other == nullptr) GTEST_SKIP() << "no group named nogroup";
  // Taken out before GetUserIds runs, since its own group look-up may overwrite the entry that
  // getgrnam returned.
  const gid_t expected = other->gr_gid;
  const auto ids = GetUserIds(ownName(), "nogroup");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(ids->uid, ::getuid());
  EXPECT_EQ(ids->gid, expected);
}

TEST(Accounts, UnknownNamesFail) {
  const auto user = GetUserIds("corvex-no-such-user", "");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text, "unknown user corvex-no-such-user");

  const auto group = GetUserIds(ownName(), "corvex-no-such-group");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().text, "unknown group corvex-no-such-group");
}

}  // namespace
}  // namespace corvex::platform
