/*
 * Checks the text helpers and the placeholder formatter against fixed inputs and exact expected
 * results. Each test stands alone and shares no state with the others.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"

namespace corvex::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\xC2\xA0x y\xE2\x80\x83\r\n"), "x y");  // NBSP and EM SPACE
  EXPECT_EQ(trimSpace("\xC2\x85"), "");                           // U+0085
  EXPECT_EQ(trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");         // zero-width space is not
  EXPECT_EQ(trimSpace("x\xFF "), "x\xFF");                        // invalid byte is kept
  EXPECT_EQ(trimRightSpace("  a \n"), "  a");
}

TEST(Case, LowerAndFold) {
  EXPECT_EQ(unicodeLower("ÄBC Σ Ж"), "äbc σ ж");
  EXPECT_TRUE(equalFold("Client-Auth", "client-auth"));
  // The literal is split because a hex escape takes every hex digit that follows, so the e of "ey"
  // would otherwise join \xAA.
  EXPECT_TRUE(
      equalFold("\xE2\x84\xAA"
                "ey",
                "key"));  // Kelvin sign folds to k
  EXPECT_FALSE(equalFold("user", "users"));
}

TEST(Split, KeepsEmptyPiecesAndLimit) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // The limit counts pieces, not cuts: with 2, the last piece keeps its separators.
  EXPECT_EQ(splitN("a:b:c:d", ":", 2), (std::vector<std::string>{"a", "b:c:d"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
}

TEST(Format, PlaceholdersAndQuoting) {
  // %c turns 65 into A, and %% takes no argument.
  EXPECT_EQ(formatText("%s:%d %v %v %c%%", {"a", 42, "t", -1, 65}), "a:42 t -1 A%");
  EXPECT_EQ(formatText("%q", {"y\"es\n"}), "\"y\\\"es\\n\"");
  EXPECT_EQ(formatText("%s %s", {"only"}), "only %!s(MISSING)");
}

}  // namespace
}  // namespace corvex::text
