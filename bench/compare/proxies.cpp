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

Status makeSigned(const ScratchDir& scratch, const TlsFiles& files, const std::string& cert,
                  const std::string& key) {
  return runOpenssl(scratch, {"req", "-new", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                              "-days", "2", "-subj", "/CN=localhost", "-CA", files.caCert,
                              "-CAkey", scratch.file("ca.key"), "-addext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext",
                              "basicConstraints=critical,CA:FALSE"});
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
  if (Status failed = runOpenssl(
          scratch, {"req", "-new", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", scratch.file("ca.key"), "-out", files.caCert, "-days", "2",
                    "-subj", "/CN=corvex bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) {
    return *failed;
  }
  if (Status failed = makeSigned(scratch, files, files.proxyCert, files.proxyKey)) return *failed;
  if (Status failed = makeSigned(scratch, files, files.backendCert, files.backendKey)) {
    return *failed;
  }
  if (Status failed = scratch.write("proxy.pem", fileText(files.proxyCert) +
                                                     fileText(files.proxyKey))) {
    return *failed;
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
    json << "},\n      \"connect\": {\"address\": \"127.0.0.1\", \"port\": "
         << setup.backendPorts[role] << ", \"timeout\": 5";
    if (setup.mode.tlsConnect) {
      json << ",\n                  \"tls\": true, \"server-name\": \"localhost\", \"ca\": ["
           << quoted(setup.files.caCert) << "]";
    }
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
    if (setup.mode.tlsListen) {
      cfg << " ssl crt " << setup.files.proxyPem << " ssl-min-ver TLSv1.3 ciphersuites " << kSuite;
    }
    cfg << "\n    server backend 127.0.0.1:" << setup.backendPorts[role];
    if (setup.mode.tlsConnect) {
      cfg << " ssl verify required ca-file " << setup.files.caCert
          << " verifyhost localhost sni str(localhost) ssl-min-ver TLSv1.3 ciphersuites "
          << kSuite;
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
