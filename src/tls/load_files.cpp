// loadFiles: reads every certificate, key and CA file into the configuration
// and proves that each certificate opens with its key.
#include "tls/load_files.hpp"

#include "core/exit_status.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "tls/certificates.hpp"
#include "tls/key_pair.hpp"

namespace corvex::tls {

namespace {

// The texts that differ between the listen side and the connect side.
struct SideWords {
  std::string_view certRequired;
  std::string_view certUnreadable;
  std::string_view keyRequired;
  std::string_view keyUnreadable;
  std::string_view loadFailed;
};

constexpr SideWords kServerWords{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideWords kClientWords{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// The work on one tunnel; `failed` collects every problem so that all of the
// tunnel's warnings are shown before the abort.
class TunnelLoader {
 public:
  TunnelLoader(std::size_t index, const std::string& name, const std::string& configPath,
               const report::Reporter& reporter, const PasswordPrompt& prompt)
      : index_(index), name_(name), configPath_(configPath), reporter_(reporter), prompt_(prompt) {}

  bool failed() const { return failed_; }

  void checkCaRequirement(const config::TCPListen& listen) {
    const std::string policy = text::unicodeLower(text::trimSpace(listen.ClientAuth));
    const bool needsCa = policy == "any" || policy == "optional" || policy == "required";
    const bool hasCerts = listen.Certs && !listen.Certs->empty();
    const bool hasCa = listen.CACerts && !listen.CACerts->empty();
    if (hasCerts && !hasCa && needsCa) {
      reporter_.warn("The CA certificate is required to validate client certificates: %d:%s.",
                     {index_, name_});
      failed_ = true;
    }
  }

  void loadCertificates(config::List<config::CertKeyPair>& certs, const SideWords& words) {
    if (!certs) return;
    for (std::size_t entry = 0; entry < certs->size(); ++entry) {
      config::CertKeyPair& pair = (*certs)[entry];
      const std::string writtenCert = pair.CertFile;
      const std::string writtenKey = pair.KeyFile;
      readEntryFile(pair.CertFile, pair.CertPem, words.certRequired, words.certUnreadable, entry);
      readEntryFile(pair.KeyFile, pair.KeyPem, words.keyRequired, words.keyUnreadable, entry);
      if (Status error = tryKeyPair(pair, writtenKey)) {
        reporter_.warn(*error, words.loadFailed, {writtenCert});
        failed_ = true;
      }
    }
  }

  void loadCaFiles(config::List<std::string>& caPaths, config::List<config::CertItem>& caPems) {
    caPems.emplace();  // what the configuration file gave is replaced, never kept
    if (!caPaths) return;
    for (std::string& path : *caPaths) {
      const std::string_view trimmed = text::trimSpace(path);
      path = trimmed.empty() ? std::string() : resolveCertPath(trimmed, configPath_);
      auto content = platform::readWholeFile(path);
      if (!content) {
        reporter_.warn(content.error(), "Failed to read CA certificate file: %s.", {path});
        failed_ = true;
        continue;
      }
      if (!holdsCertificate(*content)) {
        reporter_.warn("Falied to load CA certificate file: %s.", {path});
        failed_ = true;
        continue;
      }
      caPems->push_back(config::CertItem{path, std::move(*content)});
    }
  }

 private:
  // A blank path leaves the entry as it is; otherwise the resolved path and
  // the text read (empty when the read fails) go into the entry.
  void readEntryFile(std::string& path, std::string& pem, std::string_view requiredWords,
                     std::string_view unreadableWords, std::size_t entry) {
    const std::string_view trimmed = text::trimSpace(path);
    if (trimmed.empty()) {
      reporter_.warn(requiredWords, {index_, name_, entry});
      failed_ = true;
      return;
    }
    path = resolveCertPath(trimmed, configPath_);
    auto content = platform::readWholeFile(path);
    pem = content ? std::move(*content) : std::string();
    if (!content) {
      reporter_.warn(content.error(), unreadableWords, {path});
      failed_ = true;
    }
  }

  // At most kKeyPairTries calls; after each incorrect pass phrase the user is
  // asked again. The answer to the last prompt is stored but not tried, and
  // the last incorrect-pass-phrase error is what is reported.
  Status tryKeyPair(config::CertKeyPair& pair, const std::string& writtenKey) {
    Status error;
    for (int attempt = 1; attempt <= kKeyPairTries; ++attempt) {
      auto keyPair = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (keyPair) return std::nullopt;
      error = std::move(keyPair).error();
      if (error->text != kIncorrectPassword) return error;
      PasswordAnswer answer = prompt_(formatText("Enter %s pass phrase: ", {writtenKey}));
      if (!answer.error) pair.Passphrase = std::move(answer.text);
    }
    return error;
  }

  std::size_t index_;
  const std::string& name_;
  const std::string& configPath_;
  const report::Reporter& reporter_;
  const PasswordPrompt& prompt_;
  bool failed_ = false;
};

}  // namespace

std::string resolveCertPath(std::string_view path, std::string_view configPath) {
  if (platform::isAbsolutePath(path)) return std::string(path);
  return platform::joinPath(platform::dirPath(configPath), path);
}

void loadFiles(config::Config& config, const std::string& configPath,
               const report::Reporter& reporter, const PasswordPrompt& prompt) {
  if (!config.Tunnels) return;
  for (std::size_t index = 0; index < config.Tunnels->size(); ++index) {
    config::Tunnel& tunnel = (*config.Tunnels)[index];
    const std::string name = tunnel.Name();
    TunnelLoader loader(index, name, configPath, reporter, prompt);
    loader.checkCaRequirement(tunnel.Listen);
    loader.loadCertificates(tunnel.Listen.Certs, kServerWords);
    loader.loadCaFiles(tunnel.Listen.CACerts, tunnel.Listen.CADatas);
    if (tunnel.Connect.ConnectTLS) {
      loader.loadCertificates(tunnel.Connect.Certs, kClientWords);
      loader.loadCaFiles(tunnel.Connect.CACerts, tunnel.Connect.CADatas);
    }
    if (loader.failed()) {
      reporter.abort(kExitSettings, "Failed read certiticate or private key files.");
    }
  }
}

void loadFiles(config::Config& config, const std::string& configPath,
               const report::Reporter& reporter) {
  loadFiles(config, configPath, reporter,
            [](const std::string& prompt) { return GetPassword(prompt, 2); });
}

}  // namespace corvex::tls
