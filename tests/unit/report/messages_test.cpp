/*
 * Checks the text of console messages: a label chosen from the fatal flag and the code, the format
 * filled with its arguments, and an optional second line for an error. Most cases go through one
 * helper that passes a braced argument list on to the formatter, and the plain and coloured forms
 * are compared byte for byte.
 */
#include "report/messages.hpp"

#include <gtest/gtest.h>

namespace corvex::report {
namespace {

std::string message(bool fatal, int code, bool mono, std::string_view format,
                    std::initializer_list<FormatArg> args, Status err = std::nullopt) {
  return formatMessage(fatal, code, mono, format, FormatArgs(args.begin(), args.size()), err);
}

// Code 0 gives SUCCESS whatever the fatal flag says; with another code the flag decides between
// WARNING and ABORTED.
TEST(Messages, MonoLabels) {
  EXPECT_EQ(message(false, -1, true, "Failed to start tunnel: %s.", {"x"}),
            "WARNING: Failed to start tunnel: x.\n");
  EXPECT_EQ(message(false, 0, true, "Start successfully.", {}), "SUCCESS: Start successfully.\n");
  EXPECT_EQ(message(true, 3, true, "Bad.", {}), "ABORTED: Bad.\n");
  EXPECT_EQ(message(true, 0, true, "Fine.", {}), "SUCCESS: Fine.\n");
}

TEST(Messages, ColouredWarningHighlightsPlaceholders) {
  EXPECT_EQ(message(false, -1, false, "Failed to start tunnel: %s.", {"x"}),
            "\33[38;5;166;1mWARNING: \33[0;38;5;208mFailed to start tunnel: "
            "\33[38;5;32mx\33[38;5;208m.\33[0m\n");
  // The colour of a value follows its placeholder, and after each one the message colour is set
  // again.
  EXPECT_EQ(message(true, 2, false, "%d %v", {7, "v"}),
            "\33[38;5;124;1mABORTED: \33[0;38;5;9m\33[38;5;36m7\33[38;5;9m "
            "\33[38;5;2mv\33[38;5;9m\33[0m\n");
}

TEST(Messages, ErrorLineKeepsPercentSigns) {
  // The error text is added as data and not as a format, so its %d stays; the closing full stop is
  // added to it.
  EXPECT_EQ(message(false, -1, true, "Failed %s.", {"a"}, Error{"bad %d here"}),
            "WARNING: Failed a.\n         Error: bad %d here.\n");
  EXPECT_EQ(message(false, -1, false, "Oops.", {}, Error{"e"}),
            "\33[38;5;166;1mWARNING: \33[0;38;5;208mOops.\33[0m\n         "
            "\33[38;5;1;1mError: \33[0m\33[38;5;196me\33[38;5;196m.\33[0m\n");
}

TEST(Messages, CheckErrorWithoutErrorPrintsNothing) {
  EXPECT_FALSE(CheckError(std::nullopt, true, 3, true, "never", {}));
}

}  // namespace
}  // namespace corvex::report
