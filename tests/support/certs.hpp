// Certificates and keys made with the openssl tool at test time.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvex::test {

/// One certificate with its key, as files and as PEM texts.
struct CertFiles {
  std::string certPath;
  std::string keyPath;
  std::string certPem() const;
  std::string keyPem() const;
};

/// Makes keys and certificates inside its own temporary directory. Every call
/// runs the openssl tool; a failure throws std::runtime_error with its output.
class CertFactory {
 public:
  enum class KeyKind { Rsa, Ecdsa };

  /// A self-signed CA certificate.
  CertFiles makeCa(const std::string& name, KeyKind kind = KeyKind::Ecdsa);
  /// A certificate signed by `ca` with the common name `cn` and the subject
  /// alternative names `sans` (for example "DNS:localhost", "IP:127.0.0.1").
  CertFiles makeSigned(const CertFiles& ca, const std::string& name, const std::string& cn,
                       const std::vector<std::string>& sans, KeyKind kind = KeyKind::Ecdsa);
  /// A new certificate for the key of `holder`, as a renewal makes one.
  CertFiles reissue(const CertFiles& ca, const CertFiles& holder, const std::string& name,
                    const std::string& cn, const std::vector<std::string>& sans);
  /// A self-signed leaf certificate (not a CA).
  CertFiles makeSelfSigned(const std::string& name, const std::string& cn,
                           const std::vector<std::string>& sans, KeyKind kind = KeyKind::Ecdsa);
  /// The key of `files` encrypted in the legacy PEM form (DEK-Info header) with
  /// `cipher` (des, des3, aes128, aes192, aes256) and `passphrase`; returns its path.
  std::string encryptKeyLegacy(const CertFiles& files, const std::string& cipher,
                               const std::string& passphrase);
  /// The same, encrypted again until every one of `wrongAnswers` is refused
  /// by the padding check. A wrong pass phrase now and then decrypts to bytes
  /// whose padding happens to fit (the IV is random); tests that expect the
  /// incorrect-pass-phrase path for given answers use this.
  std::string encryptKeyLegacyRefusing(const CertFiles& files, const std::string& cipher,
                                       const std::string& passphrase,
                                       const std::vector<std::string>& wrongAnswers);

  const TempDir& dir() const { return dir_; }

 private:
  std::string newKey(const std::string& name, KeyKind kind);
  CertFiles signKey(const CertFiles& ca, const std::string& name, const std::string& cn,
                    const std::vector<std::string>& sans, const std::string& keyPath);
  TempDir dir_;
};

/// "sha256:" and the base64 SHA-256 of the public key (SubjectPublicKeyInfo)
/// of the key file at `keyPath`, computed with the openssl tool.
std::string publicKeyPin(const std::string& keyPath);

/// Runs the openssl tool with `args`; throws with its output when it fails.
std::string openssl(const std::vector<std::string>& args, const std::string& input = {});

/// One TLS 1.2 handshake of openssl s_client with 127.0.0.1:port, saving
/// (`-sess_out`) or offering (`-sess_in`) the session in `file`: "New",
/// "Reused", or "no handshake: " and what s_client printed.
std::string resumption(int port, const std::string& sessionOption, const std::string& file);

}  // namespace corvex::test
