// The preprocessor: drops comments, pulls in includes, joins continued lines, checks each line.
#include "config/preprocessor.hpp"

#include <algorithm>
#include <vector>

#include "config/line_checker.hpp"
#include "config/source_file.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace corvex::config {

namespace {

constexpr std::string_view kRightTrimBytes = "\n \r\t";
constexpr std::string_view kContinuation = " \\";
constexpr std::size_t kNoRun = std::string_view::npos;

bool isComment(std::string_view trimmed) {
  return text::startsWith(trimmed, "#") || text::startsWith(trimmed, "//");
}

bool isContinued(std::string_view trimmed) { return text::endsWith(trimmed, kContinuation); }

std::string_view cutContinuation(std::string_view rightTrimmed) {
  if (text::endsWith(rightTrimmed, kContinuation)) rightTrimmed.remove_suffix(kContinuation.size());
  return rightTrimmed;
}

// Where the text of the later lines of a run starts: after the third double
// quote when the line holds a key and an opened string value, otherwise after
// the first double quote (one past the end when there is none).
std::size_t runColumn(std::string_view cutLine) {
  const auto pieces = text::splitN(cutLine, "\"", 4);
  if (pieces.size() == 4 && !text::endsWith(pieces[3], "\\")) {
    return pieces[0].size() + pieces[1].size() + pieces[2].size() + 3;
  }
  return pieces[0].size() + 1;
}

// A later line of a run that does not reach the column adds nothing.
std::string_view fromColumn(std::string_view line, std::size_t column) {
  return column < line.size() ? line.substr(column) : std::string_view();
}

class Preprocessor {
 public:
  explicit Preprocessor(const IncludeReader& readInclude) : readInclude_(readInclude) {}

  Result<std::string> run(std::string_view text, const std::string& fileName) {
    openFiles_.push_back(platform::cleanPath(fileName));
    auto result = runFile(text, fileName);
    openFiles_.pop_back();
    return result;
  }

 private:
  Result<std::string> runFile(std::string_view text, const std::string& fileName) {
    std::string output;
    std::size_t column = kNoRun;  // a byte position while a run of continued lines is open
    int number = 0;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      ++number;

      const std::string_view trimmed = text::trimSpace(line);
      const std::string_view rightTrimmed = text::trimRightBytes(line, kRightTrimBytes);
      std::string_view piece;
      if (column != kNoRun) {
        if (!isContinued(trimmed)) {
          output += fromColumn(rightTrimmed, column);  // the last line is not checked
          column = kNoRun;
          continue;
        }
        piece = fromColumn(cutContinuation(rightTrimmed), column);
      } else if (isComment(trimmed)) {
        continue;
      } else if (text::startsWith(trimmed, "%")) {
        auto included = include(trimmed, fileName, number);
        if (!included) return std::move(included).error();
        output += *included;
        continue;
      } else if (isContinued(trimmed)) {
        piece = cutContinuation(rightTrimmed);
        column = runColumn(piece);
      } else {
        piece = rightTrimmed;
      }
      if (auto err = checkJsonError(output, piece, fileName, number)) return *err;
      output += piece;
    }
    return output;
  }

  Result<std::string> include(std::string_view trimmed, const std::string& fileName, int number) {
    const std::string_view path = text::trimRightBytes(trimmed.substr(1), "\\");
    const std::string resolved = platform::isAbsolutePath(path)
                                     ? std::string(path)
                                     : platform::joinPath(platform::dirPath(fileName), path);
    if (std::find(openFiles_.begin(), openFiles_.end(), platform::cleanPath(resolved)) !=
        openFiles_.end()) {
      return Error{
          formatText("Circular include of %s in line %d of file %s", {resolved, number, fileName})};
    }
    if (openFiles_.size() > static_cast<std::size_t>(kMaxIncludeDepth)) {
      return Error{formatText("Includes nested deeper than %d files in line %d of file %s",
                              {kMaxIncludeDepth, number, fileName})};
    }
    auto content = readInclude_(resolved);
    if (!content) return std::move(content).error();
    return run(*content, resolved);
  }

  const IncludeReader& readInclude_;
  std::vector<std::string> openFiles_;  // the including chain, cleaned, for cycle detection
};

}  // namespace

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const IncludeReader& readInclude) {
  return Preprocessor(readInclude).run(text, fileName);
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName) {
  return PreprocessJson(text, fileName, readConfigSource);
}

}  // namespace corvex::config
