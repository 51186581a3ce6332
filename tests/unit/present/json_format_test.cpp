// Layout of indented JSON for the console: colours, wrapping, line splits.
#include "present/json_format.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvex::present {
namespace {

// A piece of text in one colour, as the coloured form writes it.
std::string paint(const std::string& colour, const std::string& text) {
  return "\33[" + colour + "m" + text + "\33[0m";
}
// Two pieces sharing one reset.
std::string paint2(const std::string& colour1, const std::string& text1, const std::string& colour2,
                   const std::string& text2) {
  // The second colour starts without a reset before it, so this is not the same bytes as two calls
  // of paint.
  return "\33[" + colour1 + "m" + text1 + "\33[" + colour2 + "m" + text2 + "\33[0m";
}
// The indentation belongs to the key's piece, so k has to include the leading spaces. The colon
// and the space after it form the second piece.
std::string key(const std::string& k, const std::string& colour = "34") {
  return paint2(colour, k, "31;1", ": ");
}
// The colour start and the reset are written even when no comma follows, so a line that ends in a
// bare value still carries both before its line feed.
std::string ending(const std::string& e = "") { return paint("31;1", e) + "\n"; }

// Removes only colour sequences: escape, bracket, digits and semicolons, then m. Other bytes stay,
// so what is left can be compared with the plain form.
std::string stripEscapes(const std::string& s) {
  return std::regex_replace(s, std::regex("\33\\[[0-9;]*m"), "");
}

// A display of the kind the configuration encoder produces, with every token
// kind, comment lines inside and outside a list, and an empty line.
const std::string kDocument =
    "// made by hand\n"
    "{\n"
    "    \"user\": \"bob\",\n"
    "    \"tunnels\": [\n"
    "        {\n"
    "            \"listen\": {\n"
    "                \"port\": 8080,\n"
    "                \"certs\": [],\n"
    "                \"ca\": [\n"
    "                    # inside a list\n"
    "                    \"a.pem\"\n"
    "                ],\n"
    "                \"extra\": {}\n"
    "            },\n"
    "            \"connect\": {\n"
    "                \"tls\": true,\n"
    "                \"skip\": false,\n"
    "                \"ca\": null\n"
    "            }\n"
    "        },\n"
    "        {\n"
    "        }\n"
    "    ]\n"
    "\n"
    "    # outside a list\n"
    "}";

TEST(ColorJSON, ColoursEveryTokenKind) {
  // The place of a line decides its colours as well as its text. The first tunnel's brace, right
  // after the line that opens the list, is followed by an empty comma piece, while the second
  // tunnel's equal brace is not. In the same way a comment inside a list takes the colour 38;5;205
  // and one outside takes 37. The bare // at the line ends keep a formatter from joining the
  // lines.
  const std::string expected =
      paint("37", "// made by hand") + "\n" +                                      //
      paint("35;1", "{") + "\n" +                                                  //
      key("    \"user\"") + paint("38;5;33", "\"bob\"") + ending(",") +            //
      key("    \"tunnels\"") + paint("35;1", "[") + "\n" +                         //
      paint("35;1", "        {") + ending() +                                      //
      key("            \"listen\"") + paint("35;1", "{") + "\n" +                  //
      key("                \"port\"") + paint("38;5;205", "8080") + ending(",") +  //
      key("                \"certs\"") + paint("35;1", "[]") + ending(",") +       //
      key("                \"ca\"") + paint("35;1", "[") + "\n" +                  //
      paint("38;5;205", "                    # inside a list") + ending() +        //
      paint("38;5;33", "                    \"a.pem\"") + ending() +               //
      paint2("35;1", "                ]", "31;1", ",") + "\n" +                    //
      key("                \"extra\"") + paint("35;1", "{}") + ending() +          //
      paint2("35;1", "            }", "31;1", ",") + "\n" +                        //
      key("            \"connect\"") + paint("35;1", "{") + "\n" +                 //
      key("                \"tls\"") + paint("32", "true") + ending(",") +         //
      key("                \"skip\"") + paint("32", "false") + ending(",") +       //
      key("                \"ca\"") + paint("38;5;209", "null") + ending() +       //
      paint("35;1", "            }") + "\n" +                                      //
      paint2("35;1", "        }", "31;1", ",") + "\n" +                            //
      paint("35;1", "        {") + "\n" +                                          //
      paint("35;1", "        }") + "\n" +                                          //
      paint("35;1", "    ]") + "\n" +                                              //
      paint("38;5;205", "") + ending() +                                           //
      paint("37", "    # outside a list") + "\n" +                                 //
      paint("35;1", "}") + "\n" +                                                  //
      "\n";
  // No line of the document comes near 120 bytes, so wrapping plays no part here and the colours
  // are tested alone.
  EXPECT_EQ(ColorJSON(kDocument, "", 120), expected);
}

// Only the key's own piece changes colour; the colon after it stays in 31;1.
TEST(ColorJSON, GivenKeyColourReplacesTheDefault) {
  EXPECT_EQ(ColorJSON("    \"port\": 1", "38;5;27", 120),
            key("    \"port\"", "38;5;27") + paint("38;5;205", "1") + ending() + "\n");
}

// The key with its colon takes 19 bytes, so the first line has room for 120 - 19 - 2 = 99 bytes:
// the opening quote and 98 of the value. The rest starts after 19 + 1 = 20 spaces. No reset stands
// before the line break, because the string is wrapped first and coloured as a whole.
TEST(ColorJSON, OnePieceSpansAllLinesOfAWrappedString) {
  const std::string value = std::string(130, 'v');
  EXPECT_EQ(ColorJSON("        \"address\": \"" + value + "\",", "", 120),
            key("        \"address\"") +
                paint("38;5;33", "\"" + value.substr(0, 98) + " \n" + std::string(20, ' ') +
                                     value.substr(98) + "\"") +
                ending(",") + "\n");
}

TEST(PlainJSON, KeepsTheVisibleTextOfTheColouredForm) {
  // The plain form ends with one line feed more than its input, and the coloured form with two,
  // which the next line allows for.
  EXPECT_EQ(PlainJSON(kDocument, 120), kDocument + "\n");
  EXPECT_EQ(stripEscapes(ColorJSON(kDocument, "", 120)), PlainJSON(kDocument, 120) + "\n");
}

TEST(PlainJSON, WrapsLongStringAfterTheKey) {
  // Two different letters make a lost or repeated byte at the cut visible: the first line holds 65
  // a's and 33 b's, the second the other 32 b's.
  const std::string value = std::string(65, 'a') + std::string(65, 'b');
  const std::string shown = PlainJSON("        \"address\": \"" + value + "\",", 120);
  const std::string first = "        \"address\": \"" + value.substr(0, 98) + " ";
  const std::string second = std::string(20, ' ') + value.substr(98) + "\",";
  // The sum is 19 for the key, 1 for the quote, 98 of the value and 1 for the space before the
  // break, which stays one short of the width.
  EXPECT_EQ(first.size(), 119u);
  EXPECT_EQ(shown, first + "\n" + second + "\n");
}

TEST(PlainJSON, WrapsListElementWithTheListKeyColumn) {
  // The key line sets the column to 10; the element's own indentation (12
  // bytes) counts towards the first line's 108 bytes.
  const std::string element = std::string(12, ' ') + "\"" + std::string(120, 'x') + "\"";
  // The first line's room is 120 - 10 - 2 = 108 bytes: 12 spaces, the quote and 95 x's. The other
  // 25 x's and the closing quote follow after 10 + 1 = 11 spaces, so the rest lines up with the
  // list key's value and not with the element's own indentation.
  const std::string shown = PlainJSON("    \"ca\": [\n" + element + "\n    ]", 120);
  EXPECT_EQ(shown, "    \"ca\": [\n" + element.substr(0, 108) + " \n" + std::string(11, ' ') +
                       element.substr(108) + "\n    ]\n");
}

// The key takes 14 bytes, so later lines start at 15, under the first character inside the quote.
// A string split this way is not wrapped as well: the 200 z's stay on one line although the width
// is 120.
TEST(PlainJSON, BackslashNStartsNewDisplayLines) {
  const std::string longPart(200, 'z');
  EXPECT_EQ(PlainJSON("    \"custom\": \"one\\ntwo\\n" + longPart + "\",", 120),
            "    \"custom\": \"one\n" + std::string(15, ' ') + "two\n" + std::string(15, ' ') +
                longPart + "\",\n");
}

TEST(PlainJSON, EscapedBackslashBeforeNSplitsAfterTheFirstBackslash) {
  EXPECT_EQ(PlainJSON("\"k\": \"a\\\\nb\"", 120), "\"k\": \"a\\\n      b\"\n");
}

// Unlike a wrapped string, each piece gets its own colour and reset, and the line feed stands
// between them uncoloured. The six spaces of the second line belong to its coloured piece. The
// escapes for &, < and > are shown as the characters themselves.
TEST(ColorJSON, SplitStringPiecesAndHtmlEscapes) {
  EXPECT_EQ(ColorJSON("\"k\": \"x\\u0026y\\nz\\u003c\"", "", 120),
            key("\"k\"") + paint("38;5;33", "\"x&y") + "\n" + paint("38;5;33", "      z<\"") +
                ending() + "\n");
}

TEST(DecodeEscapeText, UndoesOnlyTheThreeLowerCaseEscapes) {
  struct Case {
    std::string in, out;
  };
  // The search goes byte by byte and doesn't pair backslashes, so in the third case the second
  // backslash starts an escape and the first one stays. Upper-case digits, other escapes and a
  // cut-off one pass through unchanged.
  for (const Case& c : {
           Case{"a\\u0026b\\u003cc\\u003ed", "a&b<c>d"},
           Case{"\\u0026\\u0026", "&&"},
           Case{"\\\\u0026", "\\&"},
           Case{"\\u003C\\u003E", "\\u003C\\u003E"},
           Case{"\\u0027\\t\\n", "\\u0027\\t\\n"},
           Case{"\\u002", "\\u002"},
           Case{"", ""},
       }) {
    EXPECT_EQ(decodeEscapeText(c.in), c.out) << c.in;
  }
}

TEST(MultiLines, CutsAtTheBudgets) {
  struct Case {
    std::string text;
    int column, width;
    // The marker follows the space that ends each broken line, and the last line gets neither.
    std::string marker, out;
  };
  const std::string ten = "0123456789";
  // The first line may hold width - column - 2 bytes and each later one width - column - 3,
  // indented by column + 1. With column 15 and width 20 the first budget is 3; the later lines use
  // the capped column 10, which gives 7 bytes after 11 spaces, so 20 x's split as 3, 7, 7 and 3.
  for (const Case& c : {
           // width 20, column 4: first budget 14, later ones 20 - 4 - 3 = 13.
           Case{ten, 4, 20, "", ten},
           Case{ten + "abcd", 4, 20, "", ten + "abcd"},
           Case{ten + "abcde", 4, 20, "", ten + "abcd \n     e"},
           Case{ten + ten + ten, 4, 20, "+", "01234567890123 +\n     4567890123456 +\n     789"},
           // the column is capped at half the width for the later lines.
           Case{std::string(20, 'x'), 15, 20, "",
                std::string(3, 'x') + " \n" + std::string(11, ' ') + std::string(7, 'x') + " \n" +
                    std::string(11, ' ') + std::string(7, 'x') + " \n" + std::string(11, ' ') +
                    "xxx"},
           // a line feed ends a piece, which carries a visible backslash-n.
           Case{"ab\ncd", 0, 20, "", "ab\\n \n cd"},
           Case{"", 4, 20, "", ""},
       }) {
    EXPECT_EQ(multiLines(c.text, c.column, c.width, c.marker), c.out)
        << c.text << " column " << c.column << " width " << c.width;
  }
}

// A budget of zero or less would let a line take no byte, so the text could never be used up. Both
// budgets count: width 3 at column 0 leaves 1 byte for the first line but 0 for the later ones.
// The line feed in the text shows that nothing is split in that case, not even there.
TEST(MultiLines, ReturnsTextUnchangedWithoutRoomOnALine) {
  const std::string text = "a long value\nwith a line feed";
  EXPECT_EQ(multiLines(text, 5, 0, ""), text);    // no width
  EXPECT_EQ(multiLines(text, 18, 20, ""), text);  // first budget 0
  EXPECT_EQ(multiLines(text, 30, 20, ""), text);  // first budget negative
  EXPECT_EQ(multiLines(text, 0, 3, ""), text);    // later budget 0
  EXPECT_EQ(multiLines(text, 0, -8, ""), text);   // negative width
}

}  // namespace
}  // namespace corvex::present
