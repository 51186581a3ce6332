// Reading one configuration file into a record: read, preprocess, decode.
#include "config/json_codec.hpp"
#include "config/model.hpp"
#include "config/preprocessor.hpp"

namespace corvex::config {

Status Config::ReadConfigFile(const std::string& path) {
  auto content = readConfigSource(path);
  if (!content) return content.error();
  return ReadConfigText(*content, path, readConfigSource);
}

// The record is decoded into only after preprocessing succeeds, so a checker or include error
// leaves it unchanged. `path` isn't opened here; it anchors relative includes and names the file
// in error messages.
Status Config::ReadConfigText(std::string_view text, const std::string& path,
                              const IncludeReader& readInclude) {
  auto json = PreprocessJson(text, path, readInclude);
  if (!json) return json.error();
  return decodeConfig(*json, *this);
}

}  // namespace corvex::config
