// Certificates and keys made with the openssl tool at test time.
#include "support/certs.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace corvex::test {

std::string CertFiles::certPem() const { return readFile(certPath); }
std::string CertFiles::keyPem() const { return readFile(keyPath); }

std::string openssl(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.stdinData = input;
  options.timeout = std::chrono::seconds(60);
  const RunResult r = run(argv, options);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err + r.out);
  return r.out;
}

std::string CertFactory::newKey(const std::string& name, KeyKind kind) {
  const std::string path = dir_.file(name + ".key");
  if (kind == KeyKind::Rsa) {
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path});
  } else {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
  }
  return path;
}

namespace {

std::string sanText(const std::vector<std::string>& sans) {
  std::string text;
  for (const auto& s : sans) text += (text.empty() ? "" : ",") + s;
  return text;
}

}  // namespace

CertFiles CertFactory::makeCa(const std::string& name, KeyKind kind) {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, kind)};
  openssl({"req", "-x509", "-new", "-key", files.keyPath, "-out", files.certPath, "-days", "30",
           "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return files;
}

CertFiles CertFactory::makeSigned(const CertFiles& ca, const std::string& name,
                                  const std::string& cn, const std::vector<std::string>& sans,
                                  KeyKind kind) {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, kind)};
  const std::string csr = dir_.file(name + ".csr");
  const std::string ext = dir_.write(
      name + ".ext", "basicConstraints=CA:FALSE\n" +
                         (sans.empty() ? std::string() : "subjectAltName=" + sanText(sans) + "\n"));
  openssl({"req", "-new", "-key", files.keyPath, "-out", csr, "-subj", "/CN=" + cn});
  openssl({"x509", "-req", "-in", csr, "-CA", ca.certPath, "-CAkey", ca.keyPath,
           "-CAcreateserial", "-out", files.certPath, "-days", "30", "-extfile", ext});
  return files;
}

CertFiles CertFactory::makeSelfSigned(const std::string& name, const std::string& cn,
                                      const std::vector<std::string>& sans, KeyKind kind) {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, kind)};
  std::vector<std::string> args{"req", "-x509", "-new", "-key", files.keyPath, "-out",
                                files.certPath, "-days", "30", "-subj", "/CN=" + cn,
                                "-addext", "basicConstraints=CA:FALSE"};
  if (!sans.empty()) {
    args.push_back("-addext");
    args.push_back("subjectAltName=" + sanText(sans));
  }
  openssl(args);
  return files;
}

std::string CertFactory::encryptKeyLegacy(const CertFiles& files, const std::string& cipher,
                                          const std::string& passphrase) {
  const std::string out = dir_.file(files.keyPath.substr(files.keyPath.rfind('/') + 1) + "." +
                                    cipher + ".enc");
  // -traditional writes the old PEM form with Proc-Type and DEK-Info headers.
  std::vector<std::string> args{"pkey", "-in", files.keyPath, "-out", out, "-traditional",
                                "-" + cipher, "-passout", "pass:" + passphrase};
  if (cipher == "des") args.insert(args.begin() + 1, {"-provider", "legacy", "-provider", "default"});
  openssl(args);
  return out;
}

}  // namespace corvex::test
