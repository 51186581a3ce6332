// Fuzz target: the configuration preprocessor, with two included files held in memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "config/preprocessor.hpp"
#include "fuzz_support.hpp"

namespace {

// The main file and the files it may include by "%one.json" or "%two.json".
constexpr const char* kMainPath = "/fuzz/corvex.json";
constexpr const char* kIncludePaths[] = {"/fuzz/one.json", "/fuzz/two.json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvex;
  const auto fields = fuzz::splitFields(fuzz::asText(data, size), 3);
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < 2; ++i) files[kIncludePaths[i]] = std::string(fields[i + 1]);

  int reads = 0;
  const config::IncludeReader reader = [&](const std::string& path) -> Result<std::string> {
    ++reads;
    const auto found = files.find(path);
    if (found == files.end()) return Error{"open " + path + ": no such file or directory", 2};
    return found->second;
  };
  const auto first = config::PreprocessJson(fields[0], kMainPath, reader);
  const int firstReads = reads;
  const auto second = config::PreprocessJson(fields[0], kMainPath, reader);

  FUZZ_CHECK(first.has_value() == second.has_value(), "the same text gave different outcomes");
  FUZZ_CHECK(reads == 2 * firstReads,
             "the same text read its includes a different number of times");
  if (!first) {
    FUZZ_CHECK(first.error().text == second.error().text, first.error().text);
    FUZZ_CHECK(!first.error().text.empty(), "an error without a text");
    return 0;
  }
  FUZZ_CHECK(*first == *second, "the same text gave different output");
  // Every line is joined to the one before it: the result is a single line.
  FUZZ_CHECK(first->find('\n') == std::string::npos, *first);
  return 0;
}
