// Detached start: own session, inherited files, no waiting.
#include "platform/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

TEST(SpawnDetached, ChildLeadsItsOwnSessionAndSharesTheWorkingDirectory) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  // The argument list starts with the program's own name, apart from the path to run. Fields 5 and
  // 6 of the stat file are the process group and the session.
  const auto pid = spawnDetached(
      "/bin/sh", {"sh", "-c", "pwd > " + out + "; cut -d' ' -f5,6 /proc/$$/stat >> " + out});
  ASSERT_TRUE(pid) << pid.error().text;
  int raw = 0;
  // The process is still a child of this one, so the test can wait for it; only then is the output
  // file complete.
  ASSERT_EQ(::waitpid(*pid, &raw, 0), *pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string text = test::readFile(out);
  EXPECT_EQ(text.substr(0, text.find('\n')), cwd);
  // Process group and session are both the child's own.
  const std::string id = std::to_string(*pid);
  EXPECT_EQ(text.substr(text.find('\n') + 1), id + " " + id + "\n");
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  // A program that cannot be executed is reported by the call itself, not through the child's exit
  // status.
  const auto pid = spawnDetached("/nonexistent/corvex", {"corvex"});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text, "start /nonexistent/corvex: No such file or directory");
}

}  // namespace
}  // namespace corvex::platform
