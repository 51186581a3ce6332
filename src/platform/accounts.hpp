// Account look-ups: the current user and the numeric ids of a user and group.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace corvex::platform {

struct UserIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

/// The name of the account of the real user id. Fails when the account
/// database has no entry for it or cannot be read.
Result<std::string> currentUserName();

/// The ids of the account `user` and of the group `group`, or of the account's
/// primary group when `group` is empty. Fails when either cannot be found.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

}  // namespace corvex::platform
