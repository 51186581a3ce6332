// ReadConfigFile, the --config file, the default search, HomeDir and ExecDir.
#include "config/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/host_dirs.hpp"
#include "report/messages.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace corvex::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;

// Exercises how a configuration is found and read: ReadConfigFile on one path, readConfig with a
// named file or the default search, and HomeDir and ExecDir, which yield directories. The tests
// build files in temporary directories and steer the lookups through HOME, PATH and the working
// directory, with small shell scripts standing in for real commands. Failures of readConfig are
// compared as an exit status and a message: 3 when a file could not be read, 2 when the search
// found none. Environment and working directory belong to the whole process, so these tests must
// not run in parallel threads.
const Notices kNotices = report::Reporter(true).notices();
// The % line pulls in tunnel.json from the directory of the file holding this text, so a test that
// expects success must write one there.
const std::string kValid = "{\n  \"user\": \"u\",\n  \"tunnels\": [\n%tunnel.json\n  ]\n}\n";

// The exit status and the abort message of a read that failed.
std::pair<int, std::string> failureOf(const Checked<LoadedConfig>& read) {
  // Status 0 stands for success, so an unexpected success shows up as a plain mismatch instead of
  // reading an error that is not there.
  if (read) return {0, "read succeeded"};
  return {read.error().status, report::formatFailure(read.error(), true)};
}

// The script gets mode 0755 because the system refuses to execute a file without an execute bit.
std::string writeExecutable(const test::TempDir& dir, const std::string& name,
                            const std::string& body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs the test in `dir` and returns to the previous working directory.
class ScopedWorkDir {
 public:
  explicit ScopedWorkDir(const std::string& dir) {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr) saved_ = buffer;
    // ADD_FAILURE records the problem and carries on; the fatal ASSERT macros return from the
    // function and cannot be used in a constructor or destructor.
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedWorkDir() {
    if (::chdir(saved_.c_str()) != 0) ADD_FAILURE() << "chdir " << saved_;
  }

 private:
  std::string saved_;
};

TEST(ReadConfigFile, ReadsPreprocessesAndDecodes) {
  test::TempDir dir;
  dir.write("tunnel.json", "    {\"listen\": {\"port\": 8080}}");
  const std::string path = dir.write("c.json", kValid);
  Config config;
  ASSERT_FALSE(config.ReadConfigFile(path));
  EXPECT_EQ(config.User, "u");
  EXPECT_EQ(config.Tunnels->at(0).Listen.Port, 8080);
}

TEST(ReadConfigFile, Failures) {
  test::TempDir dir;
  Config config;
  EXPECT_EQ(config.ReadConfigFile(dir.path())->text, dir.path() + " isn't a file");

  // c.json itself exists, so the ENOENT can only come from the tunnel.json it includes.
  const Status missingInclude = config.ReadConfigFile(dir.write("c.json", kValid));
  ASSERT_TRUE(missingInclude);
  EXPECT_EQ(missingInclude->sysErrno, ENOENT);  // looked through the include

  const Status badKind = config.ReadConfigFile(dir.write("k.json", "{\"user\": 1}"));
  ASSERT_TRUE(badKind);
  EXPECT_THAT(badKind->text, HasSubstr("field user"));

  const Status badLine = config.ReadConfigFile(dir.write("l.json", "{\n:\n}"));
  ASSERT_TRUE(badLine);
  EXPECT_EQ(badLine->text, "Invalid colon (:) in line 2 of file " + dir.file("l.json"));
}

TEST(ReadConfig, NamedFileKeepsThePathAsTyped) {
  test::TempDir dir;
  dir.write("sub/tunnel.json", "{}");
  dir.write("sub/c.json", kValid);
  // Declared after dir and so destroyed first: the process leaves the directory before the TempDir
  // is destroyed.
  ScopedWorkDir cwd(dir.path());
  const LoadedConfig loaded = *readConfig("./sub//c.json", "unused", kNotices);
  EXPECT_EQ(loaded.configPath, "./sub//c.json");
  EXPECT_EQ(loaded.config.User, "u");
}

TEST(ReadConfig, NamedFileThatIsMissingOrBad) {
  test::TempDir dir;
  ScopedWorkDir cwd(dir.path());
  const std::string absolute = dir.file("none.json");
  // A failure names the absolute path, while a successful read keeps the path as typed.
  EXPECT_THAT(
      failureOf(readConfig("none.json", "unused", kNotices)),
      Pair(3, HasSubstr("ABORTED: Failed to read configuration file: " + absolute +
                        ".\n         Error: stat " + absolute + ": No such file or directory.\n")));
  // Offsets count from zero: the object fills bytes 0 to 12, a space is byte 13 and the stray x is
  // byte 14.
  dir.write("bad.json", "{\"user\": \"u\"} x");
  EXPECT_THAT(failureOf(readConfig(dir.file("bad.json"), "unused", kNotices)),
              Pair(3, HasSubstr("Error: JSON syntax error at offset 14")));
}

// A home directory and a program directory, each possibly holding corvex.json.
class DefaultSearch : public ::testing::Test {
 protected:
  DefaultSearch() : program_(writeExecutable(progDir_, "corvex", "exit 0")) {}

  const std::string& program() const { return program_; }

  // Declaration order matters here: homeEnv_ reads home_, and the constructor writes its script
  // into progDir_ to set program_, so both directories must be built first.
  test::TempDir home_;
  test::TempDir progDir_;
  test::ScopedEnv homeEnv_{"HOME", home_.path()};

 private:
  std::string program_;
};

TEST_F(DefaultSearch, HomeFileFirst) {
  home_.write("corvex.json", "{\"user\": \"home\"}");
  progDir_.write("corvex.json", "{\"user\": \"exec\"}");
  // An empty file name selects the default search.
  const LoadedConfig loaded = *readConfig("", program(), kNotices);
  EXPECT_EQ(loaded.configPath, home_.file("corvex.json"));
  EXPECT_EQ(loaded.config.User, "home");
}

TEST_F(DefaultSearch, MissingHomeFileFallsBackToProgramDirectory) {
  progDir_.write("corvex.json", "{\"user\": \"exec\"}");
  const LoadedConfig loaded = *readConfig("", program(), kNotices);
  EXPECT_EQ(loaded.configPath, progDir_.file("corvex.json"));
  EXPECT_EQ(loaded.config.User, "exec");
}

TEST_F(DefaultSearch, ProgramFoundOnPathAndByRelativeName) {
  progDir_.write("corvex.json", "{\"user\": \"exec\"}");
  test::ScopedEnv path("PATH", progDir_.path());
  EXPECT_EQ(readConfig("", "corvex", kNotices)->configPath, progDir_.file("corvex.json"));
  ScopedWorkDir cwd(progDir_.path());
  // A name with a slash is taken from the working directory, yet the resulting path is still
  // absolute.
  EXPECT_EQ(readConfig("", "./corvex", kNotices)->configPath, progDir_.file("corvex.json"));
}

// The missing include fails with ENOENT just as an absent home file does, so the search goes on.
// The program directory is empty too, which gives status 2 rather than 3.
TEST_F(DefaultSearch, HomeFileIncludingAMissingFileCountsAsMissing) {
  home_.write("corvex.json", "{\n%gone.json\n}");
  EXPECT_THAT(failureOf(readConfig("", program(), kNotices)),
              Pair(2, HasSubstr("ABORTED: Cannot find configuration file.\n")));
}

TEST_F(DefaultSearch, BadHomeFileEndsTheSearch) {
  home_.write("corvex.json", "{\"user\": 1}");
  // A valid file that must not be reached: only a missing home file lets the search continue.
  progDir_.write("corvex.json", "{}");
  EXPECT_THAT(
      failureOf(readConfig("", program(), kNotices)),
      Pair(3, HasSubstr("Failed to read configuration file: " + home_.file("corvex.json") + ".")));
}

TEST_F(DefaultSearch, HomeEntryThatIsADirectory) {
  ::mkdir(home_.file("corvex.json").c_str(), 0755);
  EXPECT_THAT(failureOf(readConfig("", program(), kNotices)),
              Pair(3, HasSubstr("Error: " + home_.file("corvex.json") + " isn't a file.")));
}

TEST_F(DefaultSearch, ProgramThatCannotBeFoundWarnsAndGoesOn) {
  // Nothing creates this directory, so the program name cannot be found on PATH.
  test::ScopedEnv path("PATH", progDir_.file("empty"));
  testing::internal::CaptureStderr();
  const Checked<LoadedConfig> read = readConfig("", "not-a-corvex", kNotices);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("WARNING: Failed to fetch executable path.\n         Error: "));
  EXPECT_THAT(failureOf(read), Pair(2, "ABORTED: Cannot find configuration file.\n"));
}

// HOME unset, with stand-ins for getent and sh as the only commands on PATH.
class HomeLookup : public ::testing::Test {
 protected:
  // Bodies can rely only on shell builtins such as echo, printf and [, since PATH holds nothing
  // but the fakes. The #! line names /bin/sh absolutely, so a fake sh does not intercept the other
  // scripts.
  void fake(const std::string& name, const std::string& body) { writeExecutable(bin_, name, body); }

  test::TempDir bin_;
  test::ScopedEnv home_{"HOME", std::nullopt};
  test::ScopedEnv path_{"PATH", bin_.path()};
};

TEST_F(HomeLookup, HomeVariableWins) {
  test::ScopedEnv home("HOME", "/some/home");
  EXPECT_EQ(*HomeDir(), "/some/home");
}

TEST_F(HomeLookup, PasswdLineFromGetent) {
  const std::string uid = std::to_string(::getuid());
  // Any other arguments make the script exit with 9, so this also checks the command line. The
  // leading space and the extra eighth field must not disturb the sixth, /home/u.
  fake("getent", "[ \"$1\" = passwd ] && [ \"$2\" = " + uid +
                     " ] || exit 9\n"
                     "printf ' u:x:1:1:User:/home/u:/bin/sh:extra\\n'");
  fake("sh", "echo /from/sh");
  EXPECT_EQ(*HomeDir(), "/home/u");
}

TEST_F(HomeLookup, EmptyHomeFieldIsKept) {
  // The sixth field is present but empty. It counts as an answer, and no sh exists here to fall
  // back on.
  fake("getent", "echo 'u:x:1:1:::/bin/sh'");
  EXPECT_EQ(*HomeDir(), "");
}

TEST_F(HomeLookup, ShortOrBlankAnswerFallsBackToShell) {
  fake("getent", "echo 'u:x:1'");
  // Accepts only -c 'cd && pwd', and pads its answer with spaces that HomeDir must trim.
  fake("sh", "[ \"$1\" = -c ] && [ \"$2\" = 'cd && pwd' ] || exit 9\necho ' /from/sh '");
  EXPECT_EQ(*HomeDir(), "/from/sh");
  fake("getent", "printf ' \\r\\n'");
  EXPECT_EQ(*HomeDir(), "/from/sh");
}

TEST_F(HomeLookup, NoGetentUsesShell) {
  fake("sh", "echo /from/sh");
  EXPECT_EQ(*HomeDir(), "/from/sh");
}

TEST_F(HomeLookup, Failures) {
  // A getent that runs and fails ends the lookup, although the shell would answer; only a missing
  // getent or an unusable answer leads to the shell.
  fake("getent", "exit 2");
  fake("sh", "echo /from/sh");
  auto failedGetent = HomeDir();
  ASSERT_FALSE(failedGetent);
  EXPECT_THAT(failedGetent.error().text, HasSubstr("exit status 2"));

  ::unlink(bin_.file("getent").c_str());
  fake("sh", "printf '\\n\\t'");
  auto blank = HomeDir();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "Blank output when reading home directory.");

  ::unlink(bin_.file("sh").c_str());
  EXPECT_FALSE(HomeDir());
}

TEST(HomeFromPasswdLine, Fields) {
  EXPECT_EQ(homeFromPasswdLine("a:b:c:d:e:/h:g:h:i\n"), "/h");
  EXPECT_EQ(homeFromPasswdLine("a:b:c:d:e:/h"), "/h");
  // Five fields mean there is no home field, which differs from an empty one.
  EXPECT_EQ(homeFromPasswdLine("a:b:c:d:e"), std::nullopt);
  EXPECT_EQ(homeFromPasswdLine(" \t\r\n"), std::nullopt);
}

TEST(ExecDir, AbsoluteDirectoryOfTheProgram) {
  test::TempDir dir;
  writeExecutable(dir, "bin/prog", "exit 0");
  ScopedWorkDir cwd(dir.path());
  EXPECT_EQ(*ExecDir("bin/../bin/prog"), dir.file("bin"));
  // A relative PATH entry must still give an absolute directory.
  test::ScopedEnv path("PATH", "bin");
  EXPECT_EQ(*ExecDir("prog"), dir.file("bin"));
  EXPECT_FALSE(ExecDir("missing"));
}

}  // namespace
}  // namespace corvex::config
