/*
 * Turns a tunnel's configuration into ProxySettings, stopping at the first value that does not
 * parse, so a caller gets complete settings or an error.
 */
#include "tunnel/proxy_settings.hpp"

namespace corvex::tunnel {

Result<ProxyVersion> proxyVersion(const config::Optional<std::string>& text) {
  // A missing key and an empty string both mean that no header is sent.
  if (!text || text->empty()) return ProxyVersion::None;
  if (*text == "v1") return ProxyVersion::V1;
  if (*text == "v2") return ProxyVersion::V2;
  return Error{"proxy-protocol must be \"v1\" or \"v2\", not \"" + *text + "\""};
}

Result<ProxySettings> proxySettings(const config::Tunnel& tunnel) {
  ProxySettings settings;
  Result<ProxyVersion> version = proxyVersion(tunnel.Connect.ProxyProtocol);
  if (!version) return version.error();
  settings.send = *version;
  settings.accept = tunnel.Listen.AcceptProxy.value_or(false);
  if (const auto& from = tunnel.Listen.ProxyFrom) {
    // Cleared before the loop, so a list that is present but empty still makes acceptProxyHeader
    // check the peer against `from`.
    settings.anySource = false;
    for (const std::string& text : *from) {
      Result<AddressBlock> block = parseAddressBlock(text);
      if (!block) return Error{"proxy-from: " + block.error().text};
      settings.from.push_back(*block);
    }
  }
  return settings;
}

}  // namespace corvex::tunnel
