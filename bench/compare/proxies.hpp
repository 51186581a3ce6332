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
/// (listen) and towards the backend (connect). The load side speaks the
/// same, and so does the proxy unless it passes TLS through.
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

/// --routing: how the proxy picks the backend. None: each listener has one
/// backend. Terminated: the proxy ends TLS and picks by the client's server
/// name. Passthrough: it picks by the name in the hello and relays the TLS
/// bytes untouched to a TLS backend.
enum class Routing { None, Terminated, Passthrough };

/// The one mode of a passthrough run: the clients do TLS with the backends.
inline constexpr Mode kPassthroughMode{"TLS passthrough", "tls-passthrough", true, true};

/// The names routed runs give their routes, in this order: the first never
/// matches, so that each connection tries a route before it finds its own.
inline constexpr const char* kMissedName = "other.invalid";
inline constexpr const char* kRoutedName = "localhost";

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
  int threads = 1;  // HAProxy's nbthread; corvex takes a worker per CPU it may use
  // Both sides speak the PROXY protocol: a v1 line taken from the clients
  // and one sent to the backend.
  bool proxyHeader = false;
  Routing routing = Routing::None;
  // Where the route that never matches would dial: nothing listens there.
  int unusedPort = 0;
  // corvex only: the connection log and the metrics endpoint.
  std::optional<std::string> logPath;
  std::optional<int> metricsPort;
};

/// A tunnel per role. Routed: the listen side holds the two routes, the
/// second of them the backend the tunnel's own connect side reaches.
std::string corvexConfig(const ProxySetup& setup);
/// `mode tcp`, `threads` threads, a route per role as a `listen` section. Routed:
/// `use_backend` rules by server name in the same order as corvex's routes,
/// each to a backend section of its own.
std::string haproxyConfig(const ProxySetup& setup);

/// CPU numbers as taskset takes them: "2,3".
std::string cpuList(const std::vector<int>& cpus);

/// The command line that runs `command` pinned to `cpus` (unpinned without any).
std::vector<std::string> pinnedCommand(const std::vector<int>& cpus,
                                       std::vector<std::string> command);

}  // namespace corvex::bench
