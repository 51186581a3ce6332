// The usage text, the version banner and the build number.
#include "present/usage.hpp"

#include <gtest/gtest.h>

#include "present/build_info.hpp"

namespace corvex::present {
namespace {

// The plain flag comes first here but second in pidLine. Since bool and int convert to each other,
// swapped arguments would still compile.
TEST(VersionText, PlainAndColoured) {
  EXPECT_EQ(versionText(true, 6137), "\nCorvex (version 1.1, build 6137)\n");
  EXPECT_EQ(versionText(false, 6137),
            "\n\33[38;5;13;1mCorvex \33[0m(version \33[38;5;27m1.1\33[0m, build "
            "\33[38;5;33m6137\33[0m)\n");
}

TEST(PidLine, PlainAndColoured) {
  EXPECT_EQ(pidLine(4321, true), "\nCorvex PID: 4321\n");
  EXPECT_EQ(pidLine(4321, false), "\n\33[38;5;27;1mCorvex PID: \33[0m\33[38;5;13m4321\33[0m\n");
}

// The location block as it appears twice in the usage text.
std::string locationBlock(const std::string& directoryLine) {
  // Only the directory line differs between callers; the home directory line is fixed and comes
  // second, in the order the files are tried.
  return "     Specify a configuration file. By default, it uses the following files in order:\n" +
         directoryLine + "      - \33[38;5;27m~/corvex.json\33[0m\n\n";
}

// Builds the text from shared pieces, so a block that appears more than once is expected in the
// same bytes each time: the location block in sections 1 and 2, the --mono block in 1, 2 and 4. A
// change to such a block in the program needs one change here.
std::string expectedUsage(const std::string& directoryLine) {
  const std::string red = "\33[31m", off = "\33[0m";
  const std::string cfg = red + "--config" + off + "\33[38;5;28m=\33[0m<\33[35mCONFIG_FILE\33[0m>";
  // The leading 0 ends the bold that each section number switches on without a reset of its own.
  const std::string name = "\33[0;34;1mcorvex\33[0m";
  const std::string loc = locationBlock(directoryLine);
  const auto opt = [&](const std::string& o) { return red + o + off; };
  const std::string mono = "   " + opt("--mono") + "\n     Disable to colorize the output.\n\n";
  return "\33[1mUsage:\33[0m\n\n"
         "\33[1m1. " +
         name + " " + cfg + " [" + opt("--mono") + "] [" + opt("--foreground") + "] [" +
         opt("--show-pid") + "] [" + opt("--daemon") + "]\n\n" + "   Run as daemon service.\n\n" +
         "   " + cfg + "\n" + loc + "   " + opt("--foreground") +
         "\n     Running in the foreground, don't create fork process.\n\n" + "   " +
         opt("--show-pid") + "\n     Display process ID.\n\n" + mono + "   " + opt("--daemon") +
         "\n     Create fork process with configured user and group (internal used).\n\n" +
         "\33[1m2. " + name + " " + opt("--showcfg") + " [" + cfg + "] [" + opt("--passphrase") +
         "] [" + opt("--mono") + "]\n\n" + "   Display current configuration.\n\n" + "   " +
         opt("--showcfg") + "\n     Show current configuration.\n\n" + "   " + cfg + "\n" + loc +
         "   " + opt("--passphrase") +
         "\n     Whether to display pass phrase when displaying configuration.\n\n" + mono +
         "\33[1m3. " + name + " " + opt("--help") + "\n\n" + "   Display usage.\n\n" + "   " +
         opt("--help") + "\n     Display the usage.\n\n" + "\33[1m4. " + name + " " +
         opt("--version") + " [" + opt("--mono") + "]\n\n" + "   Display version information.\n\n" +
         "   " + opt("--version") + "\n      Display version information.\n\n" + mono;
}

TEST(UsageText, NamesTheProgramDirectory) {
  EXPECT_EQ(usageText(std::string("/opt/corvex/bin")),
            expectedUsage("      - \33[38;5;27m/opt/corvex/bin/corvex.json\33[0m\n"
                          "        (directory where the command is located)\n"));
}

// The directory is data and must not pass through a format step: there %s or %d would be taken as
// placeholders and %% would shrink to one sign.
TEST(UsageText, DirectoryWithFormatCharactersIsCopiedExactly) {
  const std::string usage = usageText(std::string("/tmp/50%s off/%d%v%%"));
  EXPECT_EQ(usage, expectedUsage("      - \33[38;5;27m/tmp/50%s off/%d%v%%/corvex.json\33[0m\n"
                                 "        (directory where the command is located)\n"));
}

// The look-up's error text doesn't appear in the usage; the file is then named without a path and
// the place is described in words.
TEST(UsageText, FailedDirectoryLookUpNamesNoDirectory) {
  EXPECT_EQ(usageText(Error{"exec: \"corvex\": executable file not found in $PATH"}),
            expectedUsage("      - \33[38;5;27mcorvex.json\33[0m in the directory where the "
                          "command is located\n"));
}

TEST(GetBuild, KeepsTheHighestRevision) {
  struct Case {
    const char* tag;
    // The number is passed by reference and only ever raised, so the result depends on its earlier
    // value: -9 replaces -20 but leaves 5 alone.
    int before, after;
  };
  // The number is what stands between the colon and the last byte, with outer spaces dropped. Text
  // that is not a number counts as 0, which a start of 5 can't tell from being ignored; the case
  // that starts at -20 and ends at 0 can. The eleven-digit value is beyond a 32-bit int, and
  // leaving 5 unchanged rules out both wrapping to a larger number and stopping at the limit.
  for (const Case& c : {
           Case{"$Rev: 6137 $", 0, 6137}, Case{"$Rev: 5502 $", 6137, 6137},  // lower: unchanged
           Case{"$Rev: 7000 $", 6137, 7000},                                 // higher: raises
           Case{"$Rev:7001$", 0, 7001},                                      // no spaces
           Case{"$Rev: +42 $", 0, 42},                                       // explicit sign
           Case{"Rev 6138", 5, 5},                                           // no colon
           Case{"$Rev: 61a7 $", 5, 5},                                       // not a number
           Case{"$Rev: 12 34 $", 5, 5},                                      // inner space
           Case{"$Rev: -9 $", -20, -9},        // negative, but still higher
           Case{"$Rev: -9 $", 5, 5},           // negative
           Case{"$Rev: 0 $", 5, 5},            // zero
           Case{"$Rev: +-3 $", -20, 0},        // not a number reads as 0
           Case{"$Rev: 99999999999 $", 5, 5},  // out of range reads as 0
           Case{"$Rev:", 5, 5},                // nothing after the colon
           Case{"$Rev: 6137", 0, 613},         // the last byte is dropped whatever it is
       }) {
    // A copy is needed because GetBuild writes through its second argument and the case itself is
    // const.
    int number = c.before;
    GetBuild(c.tag, number);
    EXPECT_EQ(number, c.after) << c.tag << " from " << c.before;
  }
}

// Raising the highest tag in the program changes this number, so the two have to be changed
// together.
TEST(GetBuild, BuildNumberOfTheProgramIsItsHighestTag) { EXPECT_EQ(buildNumber(), 6137); }

}  // namespace
}  // namespace corvex::present
