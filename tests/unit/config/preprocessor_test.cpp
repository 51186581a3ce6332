// The preprocessor: line forms, comments, continued lines, includes, cycles, errors.
#include "config/preprocessor.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <ostream>

#include "support/temp_dir.hpp"

namespace corvex::config {
namespace {

using FileMap = std::map<std::string, std::string>;

// Included files held in memory, by resolved path.
class Files {
 public:
  explicit Files(FileMap files) : files_(std::move(files)) {}

  // The returned function captures this, so the Files object must outlive it and stay in place
  // while it is used.
  IncludeReader reader() {
    return [this](const std::string& path) -> Result<std::string> {
      // Recorded before the lookup, so requests that fail are listed too, in the order they were
      // made.
      requested.push_back(path);
      auto it = files_.find(path);
      // Has the same wording and errno as the error for a file missing on disk, which
      // ReadsIncludesFromDisk checks.
      if (it == files_.end()) return Error{"stat " + path + ": No such file or directory", ENOENT};
      return it->second;
    };
  }

  std::vector<std::string> requested;

 private:
  std::map<std::string, std::string> files_;
};

struct LinesCase {
  std::string name;
  std::string text;
  std::string output;
};

// GoogleTest calls this to print a parameter, so a failing case shows its name instead of the
// struct's contents.
void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class Lines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(Lines, GiveTheOutput) {
  Files files(FileMap{});
  auto out = PreprocessJson(GetParam().text, "cfg/main.json", files.reader());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, GetParam().output);
  // No case may ask for a file, not even the one whose continued line starts with %c.
  EXPECT_TRUE(files.requested.empty());
}

// A line ending in a backslash opens a run, and the lines after it lose everything before a fixed
// column. In `  "k": "abc \` the third quote is at index 7, so the column is 8: a next line with 8
// spaces before def gives "abcdef", and one with 9 gives "abc def". The blank before the backslash
// is dropped, and a line too short to reach the column adds nothing. A comment ending in a
// backslash opens no run.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    ::testing::Values(
        LinesCase{"Empty", "", ""},
        LinesCase{"JoinedWithoutSeparator", "{\n  \"a\": 1\n}\n", "{  \"a\": 1}"},
        LinesCase{"CarriageReturns", "{\r\n  \"a\": 1 \t\r\n}\r\n", "{  \"a\": 1}"},
        LinesCase{"Comments", "# one \\\n{\n  // two\n\"a\": \"http://x\"\n}",
                  "{\"a\": \"http://x\"}"},
        LinesCase{"RunColumnAfterThirdQuote", "{\n  \"k\": \"abc \\\n        def\"\n}",
                  "{  \"k\": \"abcdef\"}"},
        LinesCase{"RunLineIndentedPastColumn", "{\n  \"k\": \"abc \\\n         def\"\n}",
                  "{  \"k\": \"abc def\"}"},
        LinesCase{"RunWithMiddleLines", "  \"k\": \"a \\\n        b \\\n        c\"",
                  "  \"k\": \"abc\""},
        LinesCase{"RunColumnAfterLoneQuote", "[\n    \"abc \\\n     def\"\n]", "[    \"abcdef\"]"},
        LinesCase{"RunWithoutQuote", "  abc \\\n      def", "  abcdef"},
        LinesCase{"FourthPieceEndsWithBackslash", "  \"k\": \"x\\ \\\n   y\"",
                  "  \"k\": \"x\\y\""},  // the column falls back to the first quote
        LinesCase{"CommentAndIncludeInsideRun", "  \"k\": \"a \\\n        #b \\\n        %c\"",
                  "  \"k\": \"a#b%c\""},
        LinesCase{"ShortRunLinesAddNothing", "  \"k\": \"abc \\\n  x \\\n\n", "  \"k\": \"abc"},
        LinesCase{"RunOpenAtEnd", "  \"k\": \"abc \\", "  \"k\": \"abc"},
        LinesCase{"LastRunLineNotChecked", "  \"k\": \"a \\\n        {\"", "  \"k\": \"a{\""}),
    [](const auto& info) { return info.param.name; });

TEST(Preprocess, CheckerNamesLineAndFileCountingEveryLine) {
  Files files(FileMap{});
  auto out =
      PreprocessJson("# note\n{\n  \"a\": 1\n  \"b\": 2\n}", "cfg/main.json", files.reader());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Invalid quotatine mark (\") in line 4 of file cfg/main.json");

  // A middle line of a run is checked, here its { against the c before it, whereas the last line
  // of a run is not, as LastRunLineNotChecked shows.
  auto middle =
      PreprocessJson("  \"k\": \"abc \\\n        { \\\n        x\"", "m.json", files.reader());
  ASSERT_FALSE(middle);
  EXPECT_EQ(middle.error().text, "Invalid left delimiter ({[) in line 2 of file m.json");
}

TEST(Preprocess, IncludesResolveAgainstTheIncludingDirectory) {
  // The keys are the exact paths that must be requested. Blanks after % and at the end of the line
  // belong to the name, so " sp.json" and "trail.json " keep theirs.
  Files files(FileMap{{"cfg/tunnels.json", "[\n  1\n]"},
                      {"cfg/ sp.json", "2"},
                      {"cfg/trail.json ", "3"},
                      {"/abs/x.json", "4"},
                      {"cfg/sub/a.json", "%../b.json"},
                      {"cfg/b.json", "5"}});
  // The backslash after trail.json is dropped without opening a run, so the next line is still an
  // include. An include may also be indented.
  auto out = PreprocessJson(
      "{\"t\":\n%tunnels.json\n,\n% sp.json\n%trail.json \\\n%/abs/x.json\n  %sub/a.json\n}",
      "cfg/main.json", files.reader());
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "{\"t\":[  1],2345}");
  // Requests go depth first. The ../b.json inside cfg/sub/a.json is resolved from cfg/sub and
  // tidied to cfg/b.json.
  EXPECT_EQ(files.requested,
            (std::vector<std::string>{"cfg/tunnels.json", "cfg/ sp.json", "cfg/trail.json ",
                                      "/abs/x.json", "cfg/sub/a.json", "cfg/b.json"}));
}

TEST(Preprocess, IncludedTextIsCheckedInItsOwnFile) {
  // The included file starts afresh, so it may open with a brace; the next
  // line of the including file is checked against the included text.
  Files files(FileMap{{"cfg/good.json", "{\n}"}, {"cfg/bad.json", "{\n  \"a\": 1\n  \"b\": 2\n}"}});
  auto good = PreprocessJson("[\n%good.json\n\"x\"\n]", "cfg/main.json", files.reader());
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error().text, "Invalid quotatine mark (\") in line 3 of file cfg/main.json");

  // The line number counts from the start of bad.json, not from the include line in main.json.
  auto bad = PreprocessJson("[\n%bad.json\n]", "cfg/main.json", files.reader());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Invalid quotatine mark (\") in line 3 of file cfg/bad.json");
}

TEST(Preprocess, IncludeErrorsPassUnchanged) {
  Files files(FileMap{{"cfg/a.json", "%missing.json"}});
  auto out = PreprocessJson("[\n%a.json\n]", "cfg/main.json", files.reader());
  ASSERT_FALSE(out);
  // Neither the text nor the errno gains any context on the way up through a.json. Callers depend
  // on the errno to recognise a missing file.
  EXPECT_EQ(out.error().text, "stat cfg/missing.json: No such file or directory");
  EXPECT_EQ(out.error().sysErrno, ENOENT);
}

TEST(Preprocess, CyclesEndWithAnError) {
  Files files(FileMap{{"cfg/a.json", "[\n%b.json\n]"}, {"cfg/b.json", "\n%./../cfg/a.json"}});
  auto out = PreprocessJson("%a.json", "cfg/main.json", files.reader());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Circular include of cfg/a.json in line 2 of file cfg/b.json");

  // The starting file counts as part of the chain. The message shows the included path tidied but
  // the including file as it was given.
  auto self = PreprocessJson("%main.json", "./cfg//main.json", files.reader());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text,
            "Circular include of cfg/main.json in line 1 of file ./cfg//main.json");
}

TEST(Preprocess, NestingIsBounded) {
  // f0 includes f1, which includes f2, and so on down to f<depth>.
  const auto chain = [](int depth) {
    FileMap files;
    // For depth 2 this gives f0 = "%f1" and f1 = "%f2", and the line below adds f2 = "1".
    for (int i = 0; i < depth; ++i) files["f" + std::to_string(i)] = "%f" + std::to_string(i + 1);
    files["f" + std::to_string(depth)] = "1";
    return Files(files);
  };
  // The starting file f0 does not count towards the limit: f1 to f32 are 32 includes and all are
  // read. One more level makes f32 ask for f33, which is refused.
  Files deepest = chain(kMaxIncludeDepth);
  auto ok = PreprocessJson("%f1", "f0", deepest.reader());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "1");

  Files tooDeep = chain(kMaxIncludeDepth + 1);
  auto out = PreprocessJson("%f1", "f0", tooDeep.reader());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Includes nested deeper than 32 files in line 1 of file f32");
}

TEST(PreprocessFiles, ReadsIncludesFromDisk) {
  test::TempDir dir;
  dir.write("conf/part.json", "\"a\": 1");
  const std::string main = dir.write("conf/main.json", "{\n%part.json\n}");
  // Without a reader the includes come from disk. The text is the first argument; main only tells
  // where it came from, so part.json is looked up in conf.
  auto out = PreprocessJson("{\n%part.json\n}", main);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "{\"a\": 1}");

  auto bare = PreprocessJson("{\n%\n}", main);  // names the including file's directory
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, dir.file("conf") + " isn't a file");

  auto missing = PreprocessJson("%nothing.json", main);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "stat " + dir.file("conf/nothing.json") + ": No such file or directory");
  EXPECT_EQ(missing.error().sysErrno, ENOENT);
}

}  // namespace
}  // namespace corvex::config
