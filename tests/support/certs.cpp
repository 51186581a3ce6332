// Certificates and keys made with the openssl tool at test time.
#include "support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/process.hpp"

namespace corvex::test {

// Drives the openssl command line through one helper that throws on a nonzero exit, and leaves
// keys, certificates and encrypted keys as files in the factory's temporary directory. The
// structure handed to tests holds paths only, so PEM text is read from disk at each call.
// CA-signed certificates, new or renewed, share one signing routine and differ in whose key it
// gets. File names derive from the caller's name, so a repeated name means the same paths. Only
// the check for refused pass phrases calls libcrypto inside the test process.
std::string CertFiles::certPem() const { return readFile(certPath); }
std::string CertFiles::keyPem() const { return readFile(keyPath); }

std::string publicKeyPin(const std::string& keyPath) {
  const std::string der = keyPath + ".spki.der";
  const std::string digest = keyPath + ".spki.sha256";
  openssl({"pkey", "-in", keyPath, "-pubout", "-outform", "DER", "-out", der});
  openssl({"dgst", "-sha256", "-binary", "-out", digest, der});
  // -A keeps the base64 on one line, 44 characters for the 32 digest bytes. The loop below strips
  // a trailing line end, which would otherwise become part of the pin.
  std::string encoded = openssl({"base64", "-A", "-in", digest});
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
  return "sha256:" + encoded;
}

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

// The piped echo ends s_client's input after one line, so it quits instead of waiting for more.
// The exit status is ignored and the answer is read from the printed output. TLS 1.2 is forced
// because there the session is settled within the handshake, while TLS 1.3 sends tickets after it.
std::string resumption(int port, const std::string& sessionOption, const std::string& file) {
  RunOptions options;
  options.timeout = std::chrono::seconds(15);
  const std::string out =
      run({"sh", "-c",
           "echo | exec openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port) + " " +
               sessionOption + " '" + file + "'"},
          options)
          .out;
  // The leading line feed ties the match to the start of a line.
  if (out.find("\nReused, ") != std::string::npos) return "Reused";
  return out.find("\nNew, ") != std::string::npos ? "New" : "no handshake: " + out;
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
  // newKey writes the key file during this initialisation, so it exists when the next command
  // reads it.
  CertFiles files{dir_.file(name + ".crt"), newKey(name, kind)};
  openssl({"req", "-x509", "-new", "-key", files.keyPath, "-out", files.certPath, "-days", "30",
           "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return files;
}

CertFiles CertFactory::makeSigned(const CertFiles& ca, const std::string& name,
                                  const std::string& cn, const std::vector<std::string>& sans,
                                  KeyKind kind) {
  return signKey(ca, name, cn, sans, newKey(name, kind));
}

// The result points at the holder's own key file and no key is generated, so the public key pin
// stays the same while the certificate changes.
CertFiles CertFactory::reissue(const CertFiles& ca, const CertFiles& holder,
                               const std::string& name, const std::string& cn,
                               const std::vector<std::string>& sans) {
  return signKey(ca, name, cn, sans, holder.keyPath);
}

CertFiles CertFactory::signKey(const CertFiles& ca, const std::string& name, const std::string& cn,
                               const std::vector<std::string>& sans, const std::string& keyPath) {
  CertFiles files{dir_.file(name + ".crt"), keyPath};
  const std::string csr = dir_.file(name + ".csr");
  // The extensions go in through a file at signing time, because x509 -req does not by default
  // copy any from the request.
  const std::string ext = dir_.write(
      name + ".ext", "basicConstraints=CA:FALSE\n" +
                         (sans.empty() ? std::string() : "subjectAltName=" + sanText(sans) + "\n"));
  openssl({"req", "-new", "-key", files.keyPath, "-out", csr, "-subj", "/CN=" + cn});
  // -CAcreateserial makes the CA's serial number file when there is none yet; later signings with
  // that CA go on from it.
  openssl({"x509", "-req", "-in", csr, "-CA", ca.certPath, "-CAkey", ca.keyPath, "-CAcreateserial",
           "-out", files.certPath, "-days", "30", "-extfile", ext});
  return files;
}

CertFiles CertFactory::makeSelfSigned(const std::string& name, const std::string& cn,
                                      const std::vector<std::string>& sans, KeyKind kind) {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, kind)};
  std::vector<std::string> args{"req",
                                "-x509",
                                "-new",
                                "-key",
                                files.keyPath,
                                "-out",
                                files.certPath,
                                "-days",
                                "30",
                                "-subj",
                                "/CN=" + cn,
                                "-addext",
                                "basicConstraints=CA:FALSE"};
  if (!sans.empty()) {
    args.push_back("-addext");
    args.push_back("subjectAltName=" + sanText(sans));
  }
  openssl(args);
  return files;
}

std::string CertFactory::encryptKeyLegacy(const CertFiles& files, const std::string& cipher,
                                          const std::string& passphrase) {
  // A key file "a.key" with des3 becomes "a.key.des3.enc" in the factory's directory. Without a
  // slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name. Encrypting again
  // with the same cipher replaces the file.
  const std::string out =
      dir_.file(files.keyPath.substr(files.keyPath.rfind('/') + 1) + "." + cipher + ".enc");
  // -traditional writes the old PEM form with Proc-Type and DEK-Info headers.
  std::vector<std::string> args{"pkey",       "-in",      files.keyPath,
                                "-out",       out,        "-traditional",
                                "-" + cipher, "-passout", "pass:" + passphrase};
  // Naming any provider turns off the automatic loading of the default one, so both are named.
  // They go in right after the "pkey" subcommand, as its options.
  if (cipher == "des")
    args.insert(args.begin() + 1, {"-provider", "legacy", "-provider", "default"});
  openssl(args);
  return out;
}

namespace {

// True when decrypting the legacy PEM key at `path` with `passphrase` fails
// its padding check (rather than yielding bytes that merely fail to parse).
bool paddingRefuses(const std::string& path, const std::string& passphrase) {
  // Single DES lives in the legacy provider; loading it here affects this test process only.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly also stops the implicit load of the default one in this process,
  // so it is loaded by hand. The statics make both loads happen once.
  static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy, (void)fallback;
  const std::string pem = readFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool refused = false;
  EVP_CIPHER_INFO cipher;
  // PEM_read_bio only undoes the base64; the data is still encrypted, and the header tells which
  // cipher and IV to use.
  if (PEM_read_bio(bio, &name, &header, &data, &length) == 1 &&
      PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1) {
    // Start from an empty queue, so that the error peeked at below comes from the decryption.
    ERR_clear_error();
    // The pass phrase callback returns a length, so no terminator is written; a phrase longer than
    // the buffer is cut to its size.
    auto answer = [](char* buf, int size, int, void* u) {
      const auto* text = static_cast<const std::string*>(u);
      const int n = std::min(size, static_cast<int>(text->size()));
      std::memcpy(buf, text->data(), static_cast<std::size_t>(n));
      return n;
    };
    std::string copy = passphrase;
    // Failure alone is not enough: the reason must be the bad decrypt that wrong padding gives, so
    // an unavailable cipher does not count as a refusal.
    refused = PEM_do_header(&cipher, data, &length, answer, &copy) == 0 &&
              ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_BAD_DECRYPT;
  }
  // Leaves no stale error behind for later OpenSSL calls on this thread. The frees below accept
  // null, so a failed read takes the same way out.
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return refused;
}

}  // namespace

std::string CertFactory::encryptKeyLegacyRefusing(const CertFiles& files, const std::string& cipher,
                                                  const std::string& passphrase,
                                                  const std::vector<std::string>& wrongAnswers) {
  // A wrong key yields fitting padding about once in 256 tries, so with three wrong answers
  // roughly 3 rounds in 256 must be repeated. Each round draws a new IV and writes to the same
  // path; an empty list accepts the first file.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string path = encryptKeyLegacy(files, cipher, passphrase);
    bool allRefused = true;
    for (const auto& wrong : wrongAnswers) allRefused = allRefused && paddingRefuses(path, wrong);
    if (allRefused) return path;
  }
  throw std::runtime_error("no encryption of the key refuses every wrong answer");
}

}  // namespace corvex::test
