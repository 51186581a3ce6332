// The temporary configuration file: creation rules and confined removal.
#include "platform/temp_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/stdio.hpp"
#include "support/child.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

using test::fileExists;
using test::readFile;
using test::TempDir;

// Points the temporary directory somewhere else for one test.
struct ScopedTmpDir : test::ScopedEnv {
  explicit ScopedTmpDir(const std::string& dir) : ScopedEnv("TMPDIR", dir) {}
};

// Hands out the given numbers in turn.
NumberSource numbers(std::vector<std::uint32_t> values) {
  // The closure holds its own copy of the list and its position in it. Once the list is used up it
  // returns an error, so a test also notices when more numbers are drawn than it planned for.
  return [values, next = std::size_t{0}]() mutable -> Result<std::uint32_t> {
    if (next >= values.size()) return Error{"out of numbers"};
    return values[next++];
  };
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  // lstat describes the name itself, so a symbolic link would show up as a link and not as the
  // file it points to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TempDirectory, FollowsTmpdirAndFallsBackToTmp) {
  {
    ScopedTmpDir scoped("/some/where");
    EXPECT_EQ(tempDirectory(), "/some/where");
  }
  // An empty TMPDIR counts as unset; otherwise files would land in a path built from an empty
  // directory name.
  ScopedTmpDir empty("");
  EXPECT_EQ(tempDirectory(), "/tmp");
}

TEST(CreateTempByData, PrivateFileWithContentAndOwner) {
  TempDir dir;
  ScopedTmpDir scoped(dir.path());
  const std::string data = "{\n \"user\": \"x\"\n}";
  const auto file = CreateTempByData(data, 0600, ::getuid(), ::getgid(), "corvex-");
  ASSERT_FALSE(file.error) << file.error->text;

  const std::string prefix = dir.path() + "/corvex-";
  ASSERT_TRUE(file.path.starts_with(prefix)) << file.path;
  const std::string number = file.path.substr(prefix.size());
  ASSERT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  // The name ends in a 32-bit number in plain decimal: 4294967295 has ten digits. Leading zeros
  // are not allowed, but a lone 0 is a valid number.
  EXPECT_LE(number.size(), 10u);
  EXPECT_TRUE(number == "0" || number[0] != '0') << number;

  const auto st = statOf(file.path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask covers the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_EQ(readFile(file.path), data);
}

TEST(CreateTempByData, GivesTheFileToAnotherOwnerWhenAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  TempDir dir;
  // The ids are plain numbers for chown, so no account with this id has to exist.
  const auto file = createTempFile(dir.path(), "p-", "x", 0600, 65534, 65534, randomNumber);
  ASSERT_FALSE(file.error) << file.error->text;
  const auto st = statOf(file.path);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(CreateTempByData, OwnerChangeRefusedStillGivesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give files away";
  TempDir dir;
  // Owner 0 is what an ordinary user may not set, so creation succeeds and only the owner change
  // fails. The file then stays on disk, and the returned path is how the caller can find and
  // remove it.
  const auto file = createTempFile(dir.path(), "p-", "x", 0600, 0, 0, numbers({3}));
  ASSERT_TRUE(file.error);
  EXPECT_EQ(file.path, dir.path() + "/p-3");
  EXPECT_TRUE(file.error->text.starts_with("chown " + file.path + ": ")) << file.error->text;
  EXPECT_TRUE(fileExists(file.path));
}

// A file size limit of zero makes the write fail after the file exists; the
// path must come back so that the caller can remove the file.
TEST(CreateTempByData, WriteFailureStillGivesThePath) {
  TempDir dir;
  // The size limit and the signal setting apply to the whole process, so they are changed in a
  // child. SIGXFSZ is ignored there because by default it would end the process before the write
  // could return an error.
  const auto child = test::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit drops to zero. With the hard limit unchanged, the process may raise it
    // again afterwards without special rights.
    const rlimit none{0, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // For an ordinary user the change to owner 0 would fail as well, so getting the write error
    // shows that the content is written before the owner is changed.
    const auto file = createTempFile(dir.path(), "p-", "data", 0600, 0, 0, numbers({4}));
    ::setrlimit(RLIMIT_FSIZE, &limit);  // the captured output is a file too
    platform::writeStdout(file.path + "|" + (file.error ? file.error->text : "no error"));
  });
  const std::string path = dir.path() + "/p-4";
  EXPECT_EQ(child.out, path + "|write " + path + ": File too large");
  EXPECT_TRUE(fileExists(path));
}

TEST(CreateTempByData, NeverReusesAnExistingName) {
  TempDir dir;
  const std::string taken = dir.write("p-7", "keep");
  // The link points to nothing. Creation must treat its name as taken and not follow it, or the
  // file would appear at the link's target.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("p-8"));
  // 7 is a file and 8 a link, so both are skipped and 9 is used. The slash at the end of the
  // directory must not be doubled in the path.
  const auto file = createTempFile(dir.path() + "/", "p-", "new", 0600, ::getuid(), ::getgid(),
                                   numbers({7, 8, 9}));
  ASSERT_FALSE(file.error) << file.error->text;
  EXPECT_EQ(file.path, dir.path() + "/p-9");
  EXPECT_EQ(readFile(taken), "keep");
  EXPECT_FALSE(fileExists(dir.file("elsewhere")));
  EXPECT_EQ(readFile(file.path), "new");
}

TEST(CreateTempByData, FailuresBeforeCreationGiveNoPath) {
  TempDir dir;
  // Only one number is supplied, so a second try would end with "out of numbers". The open error
  // below shows that a missing directory stops the attempts at once, unlike a taken name.
  const auto missingDir =
      createTempFile(dir.file("missing"), "p-", "x", 0600, ::getuid(), ::getgid(), numbers({1}));
  ASSERT_TRUE(missingDir.error);
  EXPECT_EQ(missingDir.path, "");
  EXPECT_EQ(missingDir.error->text,
            "open " + dir.file("missing") + "/p-1: No such file or directory");

  const auto noNumber = createTempFile(dir.path(), "p-", "x", 0600, 0, 0, numbers({}));
  ASSERT_TRUE(noNumber.error);
  EXPECT_EQ(noNumber.path, "");
  EXPECT_EQ(noNumber.error->text, "out of numbers");
}

// Layout: <root>/tmp is the temporary directory, everything else lies outside.
class DeleteTempFilesTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the root has to come first: the
  // others create their files under it. Each test gets a fresh set.
  TempDir root;
  std::string tmp = root.file("tmp");
  std::string inside = root.write("tmp/corvex-1", "x");
  // The name tmp2 begins with tmp, so a comparison of bare prefixes would wrongly take this file
  // as lying inside.
  std::string sibling = root.write("tmp2/corvex-1", "x");
  std::string outside = root.write("outside/corvex-1", "x");
};

TEST_F(DeleteTempFilesTest, RemovesOnlyInsideTheTemporaryDirectory) {
  // Extra slashes at the end of TMPDIR must not change what counts as inside.
  ScopedTmpDir scoped(tmp + "//");
  // A false result means no error: a path outside is passed over silently. The fileExists checks
  // below are therefore what proves that nothing was removed.
  EXPECT_FALSE(DeleteTempFiles(outside));
  EXPECT_FALSE(DeleteTempFiles(sibling));
  // This path starts with the temporary directory but leads out of it, so it has to be resolved
  // before it is compared.
  EXPECT_FALSE(DeleteTempFiles(tmp + "/../outside/corvex-1"));
  EXPECT_FALSE(DeleteTempFiles(tmp));
  EXPECT_FALSE(DeleteTempFiles(""));
  EXPECT_TRUE(fileExists(outside));
  EXPECT_TRUE(fileExists(sibling));
  EXPECT_TRUE(fileExists(tmp));

  // The reverse case: the path starts outside but resolves to a file inside, so the file is
  // removed.
  EXPECT_FALSE(DeleteTempFiles(root.path() + "/outside/../tmp/./corvex-1"));
  EXPECT_FALSE(fileExists(inside));
}

TEST_F(DeleteTempFilesTest, ReportsAFailedRemoval) {
  ScopedTmpDir scoped(tmp);
  // The path lies inside, so removal is tried, and its failure is returned rather than passed over
  // as for paths outside.
  const auto err = DeleteTempFiles(tmp + "/corvex-2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "remove " + tmp + "/corvex-2: No such file or directory");
}

}  // namespace
}  // namespace corvex::platform
