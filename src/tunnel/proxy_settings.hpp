// A tunnel's PROXY protocol keys taken apart once: the header it sends its
// backend, whether its clients must start with one, and who may send it.
#pragma once

#include <chrono>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "tunnel/address_block.hpp"

namespace corvex::tunnel {

enum class ProxyVersion { None, V1, V2 };

struct ProxySettings {
  ProxyVersion send = ProxyVersion::None;  // proxy-protocol
  bool accept = false;                     // accept-proxy
  std::vector<AddressBlock> from;          // proxy-from; empty: any source
  bool anySource = true;                   // true when proxy-from is absent
};

/// How long a client may take to send its header when handshake-timeout does
/// not say.
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

/// The header a connect side sends (proxy-protocol); fails with the reason
/// for a value the program does not know.
Result<ProxyVersion> proxyVersion(const config::Optional<std::string>& text);

/// The settings of `tunnel`; fails with the reason when a key's value is not
/// one the program knows.
Result<ProxySettings> proxySettings(const config::Tunnel& tunnel);

}  // namespace corvex::tunnel
