// The proxies compared: their configurations, the certificates of a run.
#include "compare/proxies.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace corvex::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
const char* const kRouteNames[kBackendRoles] = {"sink", "source", "echo"};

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
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

Result<TlsFiles> makeTlsFiles(const ScratchDir& scratch) {
  TlsFiles files{scratch.file("ca.crt"),      scratch.file("proxy.crt"),
                 scratch.file("proxy.key"),   scratch.file("proxy.pem"),
                 scratch.file("backend.crt"), scratch.file("backend.key")};
  const std::string caKey = scratch.file("ca.key");
  const std::vector<std::string> byCa{"-CA", files.caCert, "-CAkey", caKey};
  const std::vector<std::string> leaf{"subjectAltName=DNS:localhost,IP:127.0.0.1",
                                      "basicConstraints=critical,CA:FALSE"};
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

std::string corvexConfig(const ProxySetup& setup) {
  std::ostringstream json;
  json << "{\n";
  if (setup.logPath) json << "  \"log\": " << quoted(*setup.logPath) << ",\n";
  if (setup.metricsPort) json << "  \"metrics\": \"127.0.0.1:" << *setup.metricsPort << "\",\n";
  json << "  \"tunnels\": [\n";
  for (int role = 0; role < kBackendRoles; ++role) {
    json << "    {\n      \"listen\": {\"address\": \"127.0.0.1\", \"port\": "
         << setup.listenPorts[role];
    if (setup.mode.tlsListen) {
      json << ",\n                 \"certs\": [{\"cert\": " << quoted(setup.files.proxyCert)
           << ", \"key\": " << quoted(setup.files.proxyKey) << "}]";
    }
    if (setup.proxyHeader) json << ", \"accept-proxy\": true";
    json << "},\n      \"connect\": {\"address\": \"127.0.0.1\", \"port\": "
         << setup.backendPorts[role] << ", \"timeout\": 5";
    if (setup.mode.tlsConnect) {
      json << ",\n                  \"tls\": true, \"server-name\": \"localhost\", \"ca\": ["
           << quoted(setup.files.caCert) << "]";
    }
    if (setup.proxyHeader) json << ", \"proxy-protocol\": \"v1\"";
    json << "}\n    }" << (role + 1 < kBackendRoles ? "," : "") << "\n";
  }
  json << "  ]\n}\n";
  return json.str();
}

std::string haproxyConfig(const ProxySetup& setup) {
  std::ostringstream cfg;
  cfg << "global\n"
      << "    nbthread 1\n"
      << "    maxconn " << setup.maxConnections << "\n"
      << "    ssl-server-verify required\n\n"
      << "defaults\n"
      << "    mode tcp\n"
      << "    maxconn " << setup.maxConnections << "\n"
      << "    timeout connect 5s\n"
      << "    timeout client 10m\n"
      << "    timeout server 10m\n";
  for (int role = 0; role < kBackendRoles; ++role) {
    cfg << "\nlisten " << kRouteNames[role] << "\n"
        << "    bind 127.0.0.1:" << setup.listenPorts[role];
    if (setup.proxyHeader) cfg << " accept-proxy";
    if (setup.mode.tlsListen) {
      cfg << " ssl crt " << setup.files.proxyPem << " ssl-min-ver TLSv1.3 ciphersuites " << kSuite;
    }
    cfg << "\n    server backend 127.0.0.1:" << setup.backendPorts[role];
    if (setup.proxyHeader) cfg << " send-proxy";
    if (setup.mode.tlsConnect) {
      cfg << " ssl verify required ca-file " << setup.files.caCert
          << " verifyhost localhost sni str(localhost) ssl-min-ver TLSv1.3 ciphersuites " << kSuite;
    }
    cfg << "\n";
  }
  return cfg.str();
}

std::vector<std::string> pinnedCommand(std::optional<int> cpu, std::vector<std::string> command) {
  if (!cpu) return command;
  command.insert(command.begin(), {"taskset", "-c", std::to_string(*cpu)});
  return command;
}

}  // namespace corvex::bench
