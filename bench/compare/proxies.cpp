// The proxies compared: their configurations, the certificates of a run.
#include "compare/proxies.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

// Turns one `ProxySetup` into equivalent configurations for corvex and HAProxy, and makes the
// certificates they refer to. Both generators take their TLS decisions from `endsTls` and
// `dialsTls` and their routes from `routesOf`, so a change there reaches both proxies and keeps
// the comparison even. `makeTlsFiles` has to run before a TLS setup is used, because the
// configurations hold only paths to its files. The cipher suite named here is the one HAProxy is
// limited to on both of its sides.
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
// Indexed by role number, so the order must match `BackendRole`. The names also form the HAProxy
// section names.
const char* const kRouteNames[kBackendRoles] = {"sink", "source", "echo"};

// An empty `Status` means success. After the insert `args[1]` is the subcommand, so a failure
// reads "openssl req failed:" followed by the tool's log.
Status runOpenssl(const ScratchDir& scratch, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto tool = TunnelProcess::spawn("openssl", args, scratch.file("openssl.log"));
  if (!tool) return tool.error();
  auto status = tool->wait(30s);
  if (!status) return status.error();
  if (*status != 0) return Error{"openssl " + args[1] + " failed:\n" + tool->log()};
  return std::nullopt;
}

// A self-signed certificate, or with `issuer` one it signs, with a new
// P-256 key; `extensions` are -addext values.
Status makeCertificate(const ScratchDir& scratch, const std::string& cert, const std::string& key,
                       const std::string& subject, const std::vector<std::string>& extensions,
                       const std::vector<std::string>& issuer = {}) {
  // `-x509` makes the tool issue a certificate instead of a signing request, and `-nodes` leaves
  // the key unencrypted so that nothing asks for a passphrase.
  std::vector<std::string> args{
      "req",    "-new",    "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
      "-nodes", "-keyout", key,     "-out",    cert, "-days",    "2",
      "-subj",  subject};
  args.insert(args.end(), issuer.begin(), issuer.end());
  for (const std::string& extension : extensions) args.insert(args.end(), {"-addext", extension});
  return runOpenssl(scratch, args);
}

// A path as a JSON string: quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  // The path `a"b` becomes `"a\"b"`, with the surrounding quotes included, so callers add none.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What the proxy itself speaks: a passed-through connection stays TLS
// between the client and the backend, the proxy reads only its hello.
bool endsTls(const ProxySetup& setup) {
  // False for a passthrough setup even though its mode has `tlsListen` set, so the proxy gets no
  // certificate to present.
  return setup.mode.tlsListen && setup.routing != Routing::Passthrough;
}
bool dialsTls(const ProxySetup& setup) {
  return setup.mode.tlsConnect && setup.routing != Routing::Passthrough;
}

struct NamedRoute {
  const char* suffix;  // of the HAProxy backend section
  const char* name;
  int port;
};

// The order matters: routes are tried from first to last, and putting the missed one first makes
// each connection pay for one failed match in either proxy.
std::array<NamedRoute, 2> routesOf(const ProxySetup& setup, int role) {
  return {{{"missed", kMissedName, setup.unusedPort},
           {"routed", kRoutedName, setup.backendPorts[role]}}};
}

// A corvex connect side to `port`; `indent` starts its continuation line.
std::string corvexConnect(const ProxySetup& setup, int port, const std::string& indent) {
  std::ostringstream json;
  json << "{\"address\": \"127.0.0.1\", \"port\": " << port << ", \"timeout\": 5";
  if (dialsTls(setup)) {
    json << ",\n"
         << indent << "\"tls\": true, \"server-name\": \"localhost\", \"ca\": ["
         << quoted(setup.files.caCert) << "], \"session-reuse\": true";
  }
  if (setup.proxyHeader) json << ", \"proxy-protocol\": \"v1\"";
  return json.str() + "}";
}

// The HAProxy counterpart of `corvexConnect`: same address, PROXY version 1 line, CA check and
// server name. An option changed in one needs the same change in the other.
std::string haproxyServer(const ProxySetup& setup, int port) {
  std::ostringstream cfg;
  cfg << "    server backend 127.0.0.1:" << port;
  if (setup.proxyHeader) cfg << " send-proxy";
  if (dialsTls(setup)) {
    cfg << " ssl verify required ca-file " << setup.files.caCert
        << " verifyhost localhost sni str(localhost) ssl-min-ver TLSv1.3 ciphersuites " << kSuite;
  }
  return cfg.str() + "\n";
}

// A file that can't be opened yields an empty string, not an error.
std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// The CA is made first because both leaf certificates are signed with its key.
Result<TlsFiles> makeTlsFiles(const ScratchDir& scratch) {
  TlsFiles files{scratch.file("ca.crt"),      scratch.file("proxy.crt"),
                 scratch.file("proxy.key"),   scratch.file("proxy.pem"),
                 scratch.file("backend.crt"), scratch.file("backend.key")};
  const std::string caKey = scratch.file("ca.key");
  const std::vector<std::string> byCa{"-CA", files.caCert, "-CAkey", caKey};
  // The clients check for the name "localhost", and both proxies verify the backend under that
  // same name, so it must stay in the alternative names.
  const std::vector<std::string> leaf{"subjectAltName=DNS:localhost,IP:127.0.0.1",
                                      "basicConstraints=critical,CA:FALSE"};
  // A braced list is evaluated left to right, so the CA exists before the leaves need it and the
  // proxy's files before they are joined. All four steps run even if one fails; the first error in
  // the list is returned.
  for (const Status& failed :
       {makeCertificate(scratch, files.caCert, caKey, "/CN=corvex bench CA",
                        {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"}),
        makeCertificate(scratch, files.proxyCert, files.proxyKey, "/CN=localhost", leaf, byCa),
        makeCertificate(scratch, files.backendCert, files.backendKey, "/CN=localhost", leaf, byCa),
        scratch.write("proxy.pem", fileText(files.proxyCert) + fileText(files.proxyKey))}) {
    if (failed) return *failed;
  }
  return files;
}

// Writes the JSON by hand, so each optional part brings its own leading comma and must follow a
// member that is already written.
std::string corvexConfig(const ProxySetup& setup) {
  std::ostringstream json;
  json << "{\n";
  if (setup.logPath) json << "  \"log\": " << quoted(*setup.logPath) << ",\n";
  if (setup.metricsPort) json << "  \"metrics\": \"127.0.0.1:" << *setup.metricsPort << "\",\n";
  json << "  \"tunnels\": [\n";
  for (int role = 0; role < kBackendRoles; ++role) {
    json << "    {\n      \"listen\": {\"address\": \"127.0.0.1\", \"port\": "
         << setup.listenPorts[role];
    if (endsTls(setup)) {
      json << ",\n                 \"certs\": [{\"cert\": " << quoted(setup.files.proxyCert)
           << ", \"key\": " << quoted(setup.files.proxyKey) << "}]";
    }
    if (setup.proxyHeader) json << ", \"accept-proxy\": true";
    if (setup.routing == Routing::Passthrough) json << ", \"passthrough\": true";
    if (setup.routing != Routing::None) {
      json << ",\n                 \"routes\": [";
      // Starts as a bare newline and becomes a comma with a newline after the first route, so no
      // comma trails the last one, which JSON forbids.
      const char* separator = "\n";
      for (const NamedRoute& route : routesOf(setup, role)) {
        json << separator << "                   {\"server-names\": [\"" << route.name
             << "\"],\n                    \"connect\": "
             << corvexConnect(setup, route.port, std::string(32, ' ')) << "}";
        separator = ",\n";
      }
      json << "]";
    }
    // Written for routed setups too, where it names the same backend as the second route. The
    // comma after the closing brace is left out for the last role.
    json << "},\n      \"connect\": "
         << corvexConnect(setup, setup.backendPorts[role], std::string(18, ' ')) << "\n    }"
         << (role + 1 < kBackendRoles ? "," : "") << "\n";
  }
  json << "  ]\n}\n";
  return json.str();
}

std::string haproxyConfig(const ProxySetup& setup) {
  std::ostringstream cfg;
  // `maxconn` is set both for the process and for each listener, because the lower of the two
  // applies. The 10 minute client and server timeouts keep idle held connections from being cut
  // during a phase.
  cfg << "global\n"
      << "    nbthread " << setup.threads << "\n"
      << "    maxconn " << setup.maxConnections << "\n"
      << "    ssl-server-verify required\n\n"
      << "defaults\n"
      << "    mode tcp\n"
      << "    maxconn " << setup.maxConnections << "\n"
      << "    timeout connect 5s\n"
      << "    timeout client 10m\n"
      << "    timeout server 10m\n";
  // The server name: from the ended handshake, or read off the waiting hello.
  const bool passthrough = setup.routing == Routing::Passthrough;
  // `ssl_fc_sni` has a value only when HAProxy itself ended the TLS session; in passthrough the
  // name has to be parsed from the buffered bytes.
  const char* const nameFetch = passthrough ? "req.ssl_sni" : "ssl_fc_sni";
  for (int role = 0; role < kBackendRoles; ++role) {
    cfg << "\nlisten " << kRouteNames[role] << "\n"
        << "    bind 127.0.0.1:" << setup.listenPorts[role];
    if (setup.proxyHeader) cfg << " accept-proxy";
    if (endsTls(setup)) {
      cfg << " ssl crt " << setup.files.proxyPem << " ssl-min-ver TLSv1.3 ciphersuites " << kSuite;
    }
    cfg << "\n";
    // Holds the choice of backend until a full ClientHello (handshake type 1) has arrived, for up
    // to 5 s. Without the wait the rules could run on an empty buffer and find no name.
    if (passthrough) {
      cfg << "    tcp-request inspect-delay 5s\n"
          << "    tcp-request content accept if { req.ssl_hello_type 1 }\n";
    }
    if (setup.routing != Routing::None) {
      // For the sink role with ended TLS, the second rule reads `use_backend sink_routed if {
      // ssl_fc_sni -i localhost }`; `-i` ignores case, as host names require.
      for (const NamedRoute& route : routesOf(setup, role)) {
        cfg << "    use_backend " << kRouteNames[role] << "_" << route.suffix << " if { "
            << nameFetch << " -i " << route.name << " }\n";
      }
    }
    // The section's own server takes connections that no `use_backend` rule matched, or all of
    // them when there is no routing.
    cfg << haproxyServer(setup, setup.backendPorts[role]);
  }
  if (setup.routing == Routing::None) return cfg.str();
  // Section names must be built exactly as in the rules above. They may come later in the file,
  // since HAProxy resolves them after reading it all.
  for (int role = 0; role < kBackendRoles; ++role) {
    for (const NamedRoute& route : routesOf(setup, role)) {
      cfg << "\nbackend " << kRouteNames[role] << "_" << route.suffix << "\n"
          << haproxyServer(setup, route.port);
    }
  }
  return cfg.str();
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string list;
  for (const int cpu : cpus) {
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

// CPUs 2 and 3 with `haproxy -f x` give `taskset -c 2,3 haproxy -f x`. taskset replaces itself
// with the command, so the process id stays that of the proxy.
std::vector<std::string> pinnedCommand(const std::vector<int>& cpus,
                                       std::vector<std::string> command) {
  if (cpus.empty()) return command;
  command.insert(command.begin(), {"taskset", "-c", cpuList(cpus)});
  return command;
}

}  // namespace corvex::bench
