// The proxies compared: their configurations (pure text), the certificates
// of a run, and starting one pinned to its CPU.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "compare/harness.hpp"
#include "core/error.hpp"
#include "load/tunnel_process.hpp"

namespace corvex::bench {

/// The four ways a tunnel can speak: plain or TLS towards the clients
/// (listen) and towards the backend (connect).
struct Mode {
  const char* name;
  const char* key;  // as --modes names it
  bool tlsListen;
  bool tlsConnect;
};
inline constexpr std::array<Mode, 4> kModes = {{{"plain->plain", "plain-plain", false, false},
                                                {"TLS->plain", "tls-plain", true, false},
                                                {"plain->TLS", "plain-tls", false, true},
                                                {"TLS->TLS", "tls-tls", true, true}}};

/// A CA, a certificate for the proxy's listen side and one for the TLS
/// backends, all ECDSA P-256 and valid for "localhost" and 127.0.0.1.
struct TlsFiles {
  std::string caCert;
  std::string proxyCert;
  std::string proxyKey;
  std::string proxyPem;  // certificate and key in one file, as HAProxy reads them
  std::string backendCert;
  std::string backendKey;
};

/// Makes the files with the openssl tool in `scratch`.
Result<TlsFiles> makeTlsFiles(const ScratchDir& scratch);

/// One route per backend role: the proxy listens on `listenPorts[role]` and
/// relays to the backend on `backendPorts[role]`.
struct ProxySetup {
  Mode mode{};
  std::array<int, kBackendRoles> listenPorts{};
  std::array<int, kBackendRoles> backendPorts{};
  TlsFiles files;
  int maxConnections = 10000;
  // Both sides speak the PROXY protocol: a v1 line taken from the clients
  // and one sent to the backend.
  bool proxyHeader = false;
  // corvex only: the connection log and the metrics endpoint.
  std::optional<std::string> logPath;
  std::optional<int> metricsPort;
};

std::string corvexConfig(const ProxySetup& setup);
/// `mode tcp`, one thread, a route per role as a `listen` section.
std::string haproxyConfig(const ProxySetup& setup);

/// The command line that runs `command` pinned to `cpu` (unpinned without one).
std::vector<std::string> pinnedCommand(std::optional<int> cpu, std::vector<std::string> command);

}  // namespace corvex::bench
