// Account look-ups through the reentrant passwd and group database calls.
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/format.hpp"

namespace corvex::platform {

namespace {

// Large enough for any sane entry; a group with thousands of members needs more.
constexpr std::size_t kMaxBuffer = std::size_t{1} << 24;

// Runs one getXXX_r call, growing the buffer while the entry does not fit.
// Gives the entry, nothing when there is none, or the call's errno.
template <class Entry, class Call>
Result<bool> lookUp(Entry& entry, std::vector<char>& buffer, Call call) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return Error{std::strerror(rc), rc};
    return found != nullptr;
  }
}

Result<passwd> userByName(const std::string& name, std::vector<char>& buffer) {
  passwd entry{};
  auto found = lookUp(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwnam_r(name.c_str(), e, b, n, r);
  });
  if (!found) return Error{formatText("cannot look up user %s: %s", {name, found.error().text})};
  if (!*found) return Error{formatText("unknown user %s", {name})};
  return entry;
}

Result<gid_t> groupIdByName(const std::string& name) {
  group entry{};
  std::vector<char> buffer;
  auto found = lookUp(entry, buffer, [&](group* e, char* b, std::size_t n, group** r) {
    return ::getgrnam_r(name.c_str(), e, b, n, r);
  });
  if (!found) return Error{formatText("cannot look up group %s: %s", {name, found.error().text})};
  if (!*found) return Error{formatText("unknown group %s", {name})};
  return entry.gr_gid;
}

}  // namespace

Result<std::string> currentUserName() {
  const uid_t uid = ::getuid();
  passwd entry{};
  std::vector<char> buffer;
  auto found = lookUp(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwuid_r(uid, e, b, n, r);
  });
  if (!found) return Error{formatText("cannot look up user id %d: %s", {uid, found.error().text})};
  if (!*found) return Error{formatText("unknown user id %d", {uid})};
  return std::string(entry.pw_name);
}

// The database hands back numeric ids, which on this platform are 32-bit
// unsigned values already, so no text has to be parsed here.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  std::vector<char> buffer;
  auto account = userByName(user, buffer);
  if (!account) return std::move(account).error();
  UserIds ids{account->pw_uid, account->pw_gid};
  if (group.empty()) return ids;
  auto gid = groupIdByName(group);
  if (!gid) return std::move(gid).error();
  ids.gid = *gid;
  return ids;
}

}  // namespace corvex::platform
