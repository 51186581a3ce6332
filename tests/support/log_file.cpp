/*
 * Gives tests two independent views of a log file: its lines parsed as JSON objects, or a repeated
 * search of its raw text.
 */
#include "support/log_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvex::test {

std::vector<rapidjson::Document> logLines(const std::string& path) {
  std::vector<rapidjson::Document> docs;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    EXPECT_TRUE(!doc.HasParseError() && doc.IsObject()) << line;
    // EXPECT_TRUE does not stop the loop, so a bad line is left out and later ones are still
    // parsed.
    if (!doc.HasParseError() && doc.IsObject()) docs.push_back(std::move(doc));
  }
  return docs;
}

bool waitForLine(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 100; ++i) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvex::test
