// Path cleaning, joining, directory parts, absolute paths, status and reads.
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

struct PathCase {
  std::string input;
  std::string expected;
};

TEST(CleanPath, FoldsSeparatorsAndResolvesDots) {
  // Cleaning works on the text alone. In "a/../.." the first .. cancels a and the second stays, as
  // nothing is left to cancel; in an absolute path such a .. is dropped at the root. A space or a
  // name like "..a" is ordinary text.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"//", "/"},
      {"a/b/..", "a"},
      {"./ x/", " x"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.input), c.expected) << c.input;
}

TEST(JoinAndDir, SkipEmptyElementsAndClean) {
  EXPECT_EQ(joinPath("", "corvex.json"), "corvex.json");
  EXPECT_EQ(joinPath("/home/u/", "corvex.json"), "/home/u/corvex.json");
  EXPECT_EQ(joinPath("dir", ""), "dir");
  EXPECT_EQ(joinPath("", ""), "");
  // The parts are joined to "a/b/../c" first and cleaned afterwards, so .. in a later part can
  // cancel an earlier one.
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");

  // A trailing slash counts as an empty last element: "/x/y/" gives "/x/y", not "/x".
  const PathCase dirs[] = {{"a/b", "a"},  {"b", "."},        {"/b", "/"},
                           {"a//b", "a"}, {"/x/y/", "/x/y"}, {"", "."}};
  for (const auto& c : dirs) EXPECT_EQ(dirPath(c.input), c.expected) << c.input;
}

TEST(AbsolutePath, ResolvesAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The directory x need not exist, since .. is resolved in the text and not on disk.
  EXPECT_EQ(*absolutePath("x/../y.json"), cleanPath(std::string(cwd) + "/y.json"));
  EXPECT_EQ(*absolutePath("/a/./b"), "/a/b");
}

TEST(StatAndRead, ReportTheSystemCondition) {
  test::TempDir dir;
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The read below must return all three bytes.
  const std::string file = dir.write("f.json", std::string("a\0b", 3));

  EXPECT_FALSE(statPath(file)->isDirectory);
  EXPECT_TRUE(statPath(dir.path())->isDirectory);
  EXPECT_EQ(*readWholeFile(file), std::string("a\0b", 3));

  const std::string missing = dir.file("missing");
  auto status = statPath(missing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "stat " + missing + ": No such file or directory");
  EXPECT_EQ(status.error().sysErrno, ENOENT);

  auto read = readWholeFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "open " + missing + ": No such file or directory");

  auto readDir = readWholeFile(dir.path());
  ASSERT_FALSE(readDir);
  // Linux lets a directory be opened for reading and fails only at the read, so this covers a
  // later step than the missing file does.
  EXPECT_EQ(readDir.error().sysErrno, EISDIR);

  // Going through a regular file gives ENOTDIR, which must not be mistaken for a missing file.
  auto throughFile = statPath(file + "/x");
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(throughFile.error().sysErrno, ENOTDIR);
}

}  // namespace
}  // namespace corvex::platform
