// The --help and --version modes of the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

// Version and build number are written out in both banners, so a change of either in the binary
// must be made in both.
const std::string kMonoBanner = "\nCorvex (version 1.1, build 6137)\n";
const std::string kColourBanner =
    "\n\33[38;5;13;1mCorvex \33[0m(version \33[38;5;27m1.1\33[0m, build \33[38;5;33m6137\33[0m)\n";

// "/opt/bin/corvex" gives "/opt/bin"; a path without a slash comes back whole.
std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Holds colour codes even for --mono runs, because that option leaves the usage text coloured.
std::string directoryLine(const std::string& dir) {
  return "      - \33[38;5;27m" + dir +
         "/corvex.json\33[0m\n        (directory where the command is located)\n";
}

const std::string kNoDirectoryLine =
    "      - \33[38;5;27mcorvex.json\33[0m in the directory where the command is located\n";

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would never advance.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The usage text between the banner with its blank line and the final blank line.
std::string usagePart(const RunResult& result, const std::string& banner) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.substr(0, banner.size() + 1), banner + "\n");
  EXPECT_EQ(result.out.substr(result.out.size() - 3), "\n\n\n");
  // Drops the banner, the newline of the blank line after it and the last newline, so the result
  // still ends in two newlines.
  return result.out.substr(banner.size() + 1, result.out.size() - banner.size() - 2);
}

TEST(Version, ShowsVersionAndBuildNumber) {
  const RunResult mono = runCorvex({"--version", "--mono"});
  EXPECT_EQ(mono.status, 0);
  EXPECT_EQ(mono.out, kMonoBanner + "\n\n");
  // The spelling with a single dash must work too.
  const RunResult coloured = runCorvex({"-version"});
  EXPECT_EQ(coloured.status, 0);
  EXPECT_EQ(coloured.out, kColourBanner + "\n\n");
  EXPECT_EQ(coloured.err, "");
}

TEST(Usage, IsColouredEvenWithMono) {
  const std::string usage = usagePart(runCorvex({"--help"}), kColourBanner);
  const std::string start = "\33[1mUsage:\33[0m\n\n\33[1m1. \33[0;34;1mcorvex\33[0m ";
  EXPECT_EQ(usage.substr(0, start.size()), start);
  EXPECT_EQ(count(usage, directoryLine(directoryOf(corvexBinary()))), 2u) << usage;

  // Just the banner may differ between the two runs.
  EXPECT_EQ(usagePart(runCorvex({"--help", "--mono"}), kMonoBanner), usage);
}

TEST(Usage, ProgramDirectoryWithFormatCharactersIsPrintedExactly) {
  const TempDir dir;
  // If the path were used as a format string, the percent sequences would be changed or dropped.
  const std::string odd = dir.file("50%s of %d%v");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  // Started through a link, the program must report the directory of the link and not that of its
  // target.
  const std::string link = odd + "/corvex";
  ASSERT_EQ(::symlink(corvexBinary().c_str(), link.c_str()), 0);
  const std::string usage = usagePart(run({link, "--help", "--mono"}), kMonoBanner);
  EXPECT_EQ(count(usage, directoryLine(odd)), 2u) << usage;
}

TEST(Usage, UnknownProgramDirectoryIsNotReported) {
  // The program is started under a name that no directory on PATH holds.
  const TempDir emptyPath;
  RunOptions options;
  options.setEnv["PATH"] = emptyPath.path();
  // exec -a sets the name the program sees as its own, while $0 still gives the real path to run.
  // Bash is named by its full path because PATH leads to an empty directory.
  const RunResult result =
      run({"/bin/bash", "-c", "exec -a corvex-not-on-path \"$0\" --help --mono", corvexBinary()},
          options);
  const std::string usage = usagePart(result, kMonoBanner);
  EXPECT_EQ(count(usage, kNoDirectoryLine), 2u) << usage;
  EXPECT_EQ(usage.find("(directory where the command is located)"), std::string::npos);
}

}  // namespace
}  // namespace corvex::test
