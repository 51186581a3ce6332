// Launch preparation and the background child's argument vector.
#include "app/launch.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace corvex::app {
namespace {

// Checks two steps of starting in the background: the argument vector built for the child, and the
// plan that prepareLaunch() derives from a configuration. The plan tests look up the account they
// run under, so that account needs a passwd entry. An owner that cannot be resolved ends the
// process, which is why those cases are death tests matching the exit status and the error output.
TEST(ChildArguments, OptionalSwitchesFollowInOrder) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(childArguments("/bin/corvex", "/tmp/corvex-1", false, false),
            (Args{"/bin/corvex", "--daemon", "--config", "/tmp/corvex-1"}));
  EXPECT_EQ(childArguments("/bin/corvex", "/tmp/corvex-1", true, true),
            (Args{"/bin/corvex", "--daemon", "--config", "/tmp/corvex-1", "--mono", "--show-pid"}));
  // The third argument stands for --mono and the fourth for --show-pid; one left out leaves no
  // empty entry.
  EXPECT_EQ(childArguments("/bin/corvex", "/tmp/corvex-1", false, true),
            (Args{"/bin/corvex", "--daemon", "--config", "/tmp/corvex-1", "--show-pid"}));
}

TEST(PrepareLaunch, EmptyUserBecomesTheCurrentAccount) {
  config::Config config;
  // A list that is present but has no elements, which gives the "tunnels": [] expected below.
  config.Tunnels.emplace();
  const LaunchPlan plan = prepareLaunch(config, report::Reporter(true));
  // The name is filled into the caller's own config, which prepareLaunch() changes.
  EXPECT_EQ(config.User, ::getpwuid(::getuid())->pw_name);
  EXPECT_EQ(plan.owner.uid, ::getuid());
  EXPECT_EQ(plan.owner.gid, ::getpwuid(::getuid())->pw_gid);
  // One blank per level, the filled-in user carried, no newline at the end.
  EXPECT_EQ(plan.encoded,
            "{\n \"user\": \"" + config.User + "\",\n \"group\": \"\",\n \"tunnels\": []\n}");
}

TEST(PrepareLaunchDeathTest, UnresolvableOwnerAbortsNamingTheUser) {
  config::Config unknownUser;
  unknownUser.User = "corvex-no-such-user";
  EXPECT_EXIT(prepareLaunch(unknownUser, report::Reporter(true)), ::testing::ExitedWithCode(4),
              "^ABORTED: Failed to get user corvex-no-such-user information\\.\n"
              " +Error: unknown user corvex-no-such-user\\.\n$");

  config::Config unknownGroup;
  // A user that exists, so that the group lookup is the one to fail.
  unknownGroup.User = ::getpwuid(::getuid())->pw_name;
  unknownGroup.Group = "corvex-no-such-group";
  EXPECT_EXIT(prepareLaunch(unknownGroup, report::Reporter(true)), ::testing::ExitedWithCode(4),
              "Failed to get user " + unknownGroup.User +
                  " information\\.\n +Error: unknown group corvex-no-such-group\\.");
}

}  // namespace
}  // namespace corvex::app
