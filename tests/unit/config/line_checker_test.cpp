// The line checker's rules: first byte of the line against the last byte so far.
#include "config/line_checker.hpp"

#include <gtest/gtest.h>

namespace corvex::config {
namespace {

struct CheckCase {
  std::string soFar;
  std::string line;
  std::string error;  // the message for line 4 of file "dir/a.json"; empty: accepted
};

const std::string kQuote = "Invalid quotatine mark (\") in line 4 of file dir/a.json";
const std::string kColon = "Invalid colon (:) in line 4 of file dir/a.json";
const std::string kComma = "Invalid comma (,) in line 4 of file dir/a.json";
const std::string kLeft = "Invalid left delimiter ({[) in line 4 of file dir/a.json";
const std::string kRight = "Invalid right delimiter (}]) in line 4 of file dir/a.json";

TEST(CheckJsonError, Rules) {
  const CheckCase cases[] = {
      {"", "   ", ""},
      {"{\"a\": 1", "  \"b\": 2", kQuote},  // a missing comma
      {"{\"a\": 1,", "  \"b\": 2", ""},
      {"  ", "\"x\"", ""},  // nothing so far counts as empty
      {"[", "\"x\"", ""},
      {"\"a\" ", " : 1", ""},
      {"", ":", kColon},
      {"{", ":", kColon},
      {"\"v\"", ",", ""},
      {"[1", ",", ""},
      {"{\"a\": TRUE", ",", ""},
      {"{\"a\": False", ",", ""},
      {"{\"a\": null", ",", kComma},
      {"{\"a\": null", "}", kRight},
      {"true", ",", kComma},        // too short to count as a literal
      {"{\"a\":[1,", "}", kRight},  // a trailing comma
      {"{\"a\":[]", "}", ""},
      {"{\"a\":{", "{", kLeft},
      {"{\"a\":[", "{", ""},
      {"{\"a\":", "[", ""},
      {"\"b\"", "{", kLeft},
      {"x", "whatever", ""},
  };
  for (const auto& c : cases) {
    const Status err = checkJsonError(c.soFar, c.line, "dir/a.json", 4);
    EXPECT_EQ(err ? err->text : "", c.error) << "so far: " << c.soFar << " line: " << c.line;
  }
}

}  // namespace
}  // namespace corvex::config
