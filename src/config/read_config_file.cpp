// Reading one configuration file into a record: read, preprocess, decode.
#include "config/json_codec.hpp"
#include "config/model.hpp"
#include "config/preprocessor.hpp"

namespace corvex::config {

Status Config::ReadConfigFile(const std::string& path) {
  auto content = readConfigSource(path);
  if (!content) return content.error();
  auto json = PreprocessJson(*content, path);
  if (!json) return json.error();
  return decodeConfig(*json, *this);
}

}  // namespace corvex::config
