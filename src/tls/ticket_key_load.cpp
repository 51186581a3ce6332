// Reading the session ticket key files of a configuration's tunnels.
#include "tls/ticket_key_load.hpp"

#include "core/exit_status.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "tls/load_files.hpp"
#include "tls/ticket_key_file.hpp"

namespace corvex::tls {

namespace {

constexpr const char* kLoadFailed = "Failed to load ticket keys of tunnel %s.";

// The written path is trimmed before it is resolved against `configPath`; only then is it made
// absolute.
Result<std::string> absoluteKeyPath(const std::string& written, const std::string& configPath) {
  return platform::absolutePath(resolveCertPath(text::trimSpace(written), configPath));
}

}  // namespace

// The pointer leads into `listen` itself, to the text as written, untrimmed. It holds only while
// `TicketKeys` is left in place.
const std::string* ticketKeyFile(const config::TCPListen& listen) {
  if (!listen.TicketKeys || text::trimSpace(*listen.TicketKeys).empty()) return nullptr;
  return &*listen.TicketKeys;
}

// A read error passes through as it is; only a parse error gets the path put in front, since
// parseTicketKeys knows just the text.
Result<std::vector<config::TicketKey>> readTicketKeyFile(const std::string& path) {
  Result<std::string> content = platform::readWholeFile(path);
  if (!content) return content.error();
  Result<std::vector<config::TicketKey>> keys = parseTicketKeys(*content);
  if (!keys) return Error{path + ": " + keys.error().text};
  return keys;
}

MaybeFailure loadTicketKeys(config::Config& config, const std::string& configPath) {
  if (!config.Tunnels) return std::nullopt;
  for (config::Tunnel& tunnel : *config.Tunnels) {
    const std::string* written = ticketKeyFile(tunnel.Listen);
    if (written == nullptr) continue;
    Result<std::string> path = absoluteKeyPath(*written, configPath);
    // Tunnels handled before the failing one keep their absolute paths and loaded keys.
    if (!path) return Failure(kExitSettings, kLoadFailed, {tunnel.Name()}, path.error());
    Result<std::vector<config::TicketKey>> keys = readTicketKeyFile(*path);
    if (!keys) return Failure(kExitSettings, kLoadFailed, {tunnel.Name()}, keys.error());
    // Both fields are set only after the file was read and parsed, so a failing tunnel keeps its
    // path as written. The assignment changes the string `written` points to.
    tunnel.Listen.TicketKeys = std::move(*path);
    tunnel.Listen.TicketKeyList = std::move(*keys);
  }
  return std::nullopt;
}

}  // namespace corvex::tls
