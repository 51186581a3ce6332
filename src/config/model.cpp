// The methods of the records: reading a file into a configuration, and the
// tunnel display name every tunnel message carries.
#include "config/model.hpp"

#include "config/json_decode.hpp"
#include "config/preprocessor.hpp"
#include "config/source_file.hpp"
#include "core/format.hpp"

namespace corvex::config {

// Turns a configuration file into a filled record and builds tunnel names for display. Reading
// runs in three steps, source, preprocessing and JSON decoding, and the first error stops the
// rest. Included files go through the same reader as the main file.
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

// The result points into the argument, so it is valid only while that optional lives unchanged.
const std::string* socketFile(const Optional<std::string>& unixKey) {
  return unixKey && !unixKey->empty() ? &*unixKey : nullptr;
}

namespace {

// Port 443 on localhost gives "localhost:443"; the socket file /run/a.sock gives
// "unix:/run/a.sock", whatever the port.
std::string sideName(const std::string& address, std::int32_t port,
                     const Optional<std::string>& unixKey) {
  if (const std::string* path = socketFile(unixKey)) return "unix:" + *path;
  return formatText("%s:%d", {address, port});
}

}  // namespace

std::string Tunnel::Name() const {
  return "<" + sideName(Listen.Addr, Listen.Port, Listen.Unix) + " -> " +
         sideName(Connect.Addr, Connect.Port, Connect.Unix) + ">";
}

}  // namespace corvex::config
