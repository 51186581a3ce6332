// The methods of the records: reading a file into a configuration, and the
// tunnel display name every tunnel message carries.
#include "config/model.hpp"

#include "config/json_decode.hpp"
#include "config/preprocessor.hpp"
#include "config/source_file.hpp"
#include "core/format.hpp"

namespace corvex::config {

Status Config::ReadConfigFile(const std::string& path) {
  auto content = readConfigSource(path);
  if (!content) return content.error();
  return ReadConfigText(*content, path, readConfigSource);
}

Status Config::ReadConfigText(std::string_view text, const std::string& path,
                              const IncludeReader& readInclude) {
  auto json = PreprocessJson(text, path, readInclude);
  if (!json) return json.error();
  return decodeConfig(*json, *this);
}

std::string Tunnel::Name() const {
  return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace corvex::config
