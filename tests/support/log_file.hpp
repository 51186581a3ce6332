// Reading the connection log a test's corvex writes: its lines as JSON, and
// a bounded wait for one.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace corvex::test {

/// The log's lines parsed; a line that is not a JSON object fails the test.
std::vector<rapidjson::Document> logLines(const std::string& path);

/// Waits, at most 5 s, until `path` holds a line with `needle`.
bool waitForLine(const std::string& path, const std::string& needle);

}  // namespace corvex::test
