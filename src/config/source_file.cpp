// Reading a configuration or included file: status, directory test, content.
#include "config/source_file.hpp"

#include "platform/files.hpp"

namespace corvex::config {

Result<std::string> readConfigSource(const std::string& path) {
  auto status = platform::statPath(path);
  if (!status) return status.error();
  if (status->isDirectory) return Error{path + " isn't a file"};
  return platform::readWholeFile(path);
}

}  // namespace corvex::config
