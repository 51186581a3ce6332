// Data handed to a child: a sealed memory file, passed to one child only,
// and the descriptor number taken from the environment.
#include "platform/handed_data.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawn.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

int runToEnd(const std::vector<std::string>& args, const PassedDescriptor* passed) {
  const auto pid = spawnDetached("/bin/sh", args, passed);
  if (!pid) return -1;
  int raw = 0;
  if (::waitpid(*pid, &raw, 0) != *pid || !WIFEXITED(raw)) return -1;
  return WEXITSTATUS(raw);
}

TEST(HandedData, TheSealedFileReachesThePassedChildAlone) {
  test::TempDir dir;
  auto fd = sealedMemoryFile(std::string("key\0bytes", 9), "corvex-test");
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_LT(::write(*fd, "x", 1), 0);  // sealed: the child reads what was written
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);

  const PassedDescriptor passed{*fd, "CORVEX_TEST_FD"};
  const std::string got = dir.file("got");
  EXPECT_EQ(runToEnd({"sh", "-c", "cat /proc/self/fd/$CORVEX_TEST_FD > " + got}, &passed), 0);
  EXPECT_EQ(test::readFile(got), std::string("key\0bytes", 9));
  // A child started without it has neither the descriptor nor its name.
  const std::string probe =
      "test -e /proc/self/fd/" + std::to_string(*fd) + " || test -n \"$CORVEX_TEST_FD\" || exit 3";
  EXPECT_EQ(runToEnd({"sh", "-c", probe}, nullptr), 3);

  auto read = readAndClose(*fd);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, std::string("key\0bytes", 9));  // from the start, whoever read before
  EXPECT_LT(::fcntl(*fd, F_GETFD), 0);
}

TEST(HandedData, TheDescriptorNumberIsTakenOutOfTheEnvironment) {
  {
    test::ScopedEnv set("CORVEX_TEST_FD", "7");
    auto fd = takeDescriptorFromEnv("CORVEX_TEST_FD");
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_EQ(*fd, std::optional<int>(7));
    EXPECT_EQ(std::getenv("CORVEX_TEST_FD"), nullptr);
  }
  {
    test::ScopedEnv unset("CORVEX_TEST_FD", std::nullopt);
    auto fd = takeDescriptorFromEnv("CORVEX_TEST_FD");
    ASSERT_TRUE(fd);
    EXPECT_FALSE(*fd);
  }
  for (const char* bad : {"", "x", "-1", "3 ", "99999999999"}) {
    test::ScopedEnv set("CORVEX_TEST_FD", bad);
    auto fd = takeDescriptorFromEnv("CORVEX_TEST_FD");
    ASSERT_FALSE(fd) << bad;
    EXPECT_EQ(fd.error().text,
              "CORVEX_TEST_FD: \"" + std::string(bad) + "\" is no descriptor number");
  }
}

}  // namespace
}  // namespace corvex::platform
