// Executable look-up and captured command runs with real programs.
#include "platform/command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

// Writes a shell script and returns its path. The mode is set by a separate chmod, which the umask
// does not affect, so the execute bits are exactly those asked for.
std::string writeScript(const test::TempDir& dir, const std::string& name, const std::string& body,
                        mode_t mode = 0755) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(LookPath, SearchesPathForBareNames) {
  test::TempDir first;
  test::TempDir second;
  writeScript(first, "tool", "exit 0", 0644);  // not executable: passed over
  const std::string wanted = writeScript(second, "tool", "exit 0");
  ::mkdir(first.file("dir").c_str(), 0755);
  // The search must pass over the non-executable tool in the first directory, then the empty
  // element between the two colons, and still reach the second directory.
  test::ScopedEnv path("PATH", first.path() + "::" + second.path());

  EXPECT_EQ(*lookPath("tool"), wanted);

  auto missing = lookPath("no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_NE(missing.error().text.find("no-such-tool"), std::string::npos);
  // The directory has execute bits and lies in the first PATH element, but only a file counts as a
  // command.
  EXPECT_FALSE(lookPath("dir"));
}

TEST(LookPath, UsesNamesWithSlashDirectly) {
  test::TempDir dir;
  const std::string script = writeScript(dir, "run", "exit 0");
  const std::string plain = writeScript(dir, "plain", "exit 0", 0644);
  // PATH is unset, so the names with a slash below can only be found directly.
  test::ScopedEnv path("PATH", std::nullopt);

  EXPECT_EQ(*lookPath(script), script);
  auto notExecutable = lookPath(plain);
  ASSERT_FALSE(notExecutable);
  // A file that exists but cannot be run keeps its own error code, which lets callers tell it from
  // a missing one.
  EXPECT_EQ(notExecutable.error().sysErrno, EACCES);
  auto directory = lookPath(dir.path() + "/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().sysErrno, EISDIR);
  auto missing = lookPath(dir.file("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_FALSE(lookPath("tool"));  // no PATH: bare names are found nowhere
}

TEST(RunCapture, CapturesOnlyStandardOutput) {
  // Standard input is /dev/null, so cat ends at once; error output is dropped.
  auto out = runCapture("sh", {"-c", "cat; echo to-err >&2; printf 'a b\\n'"});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "a b\n");
}

TEST(RunCapture, ReportsExitStatusSignalAndMissingCommand) {
  auto failed = runCapture("sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  // The output written before the failure is not returned. The error names the command and its
  // arguments joined by spaces, without quoting, then the reason.
  EXPECT_EQ(failed.error().text, "sh -c echo partial; exit 3: exit status 3");

  // $$ is the shell's own process id, so the shell ends by a signal and has no exit status to
  // report.
  auto killed = runCapture("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "sh -c kill -9 $$: killed by signal 9");

  auto missing = runCapture("no-such-command-here", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

}  // namespace
}  // namespace corvex::platform
