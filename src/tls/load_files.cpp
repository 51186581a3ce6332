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

// Where files come from: at start-up, paths relative to the configuration
// file and pass phrases asked for on the console; on a reload, the paths and
// pass phrases the running configuration holds.
struct LoadSource {
  const std::string* configPath = nullptr;  // null: paths are resolved already
  const PasswordPrompt* prompt = nullptr;   // null: no prompt
  // Without a prompt: the pass phrase to try when the held one fails.
  const GivenPassphrase* given = nullptr;
};

// The work on one tunnel; `failed` collects every problem so that all of the
// tunnel's warnings are given before the failure.
class TunnelLoader {
 public:
  using Sink = std::function<void(Notice)>;

  TunnelLoader(std::size_t index, const std::string& name, LoadSource source, Sink warn)
      : index_(index), name_(name), source_(source), warn_(std::move(warn)) {}

  bool failed() const { return failed_; }
  /// A key that would need its pass phrase typed again: only with `given`.
  bool needsPrompt() const { return needsPrompt_; }

  void checkCaRequirement(const config::TCPListen& listen) {
    const std::string policy = text::unicodeLower(text::trimSpace(listen.ClientAuth));
    const bool needsCa = policy == "any" || policy == "optional" || policy == "required";
    const bool hasCerts = listen.Certs && !listen.Certs->empty();
    const bool hasCa = listen.CACerts && !listen.CACerts->empty();
    if (hasCerts && !hasCa && needsCa) {
      warn_({"The CA certificate is required to validate client certificates: %d:%s.",
             {index_, name_},
             std::nullopt});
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
        const bool promptWanted = source_.given != nullptr && error->text == kIncorrectPassword;
        warn_({std::string(words.loadFailed), {writtenCert}, error});
        (promptWanted ? needsPrompt_ : failed_) = true;
      }
    }
  }

  void loadCaFiles(config::List<std::string>& caPaths, config::List<config::CertItem>& caPems) {
    // A reload keeps the texts of a configuration that came without CA files.
    if (reloading() && (!caPaths || caPaths->empty())) return;
    caPems.emplace();  // what the configuration file gave is replaced, never kept
    if (!caPaths) return;
    for (std::string& path : *caPaths) {
      path = resolve(text::trimSpace(path));
      auto content = platform::readWholeFile(path);
      if (!content) {
        warn_({"Failed to read CA certificate file: %s.", {path}, content.error()});
        failed_ = true;
        continue;
      }
      if (!holdsCertificate(*content)) {
        warn_({"Falied to load CA certificate file: %s.", {path}, std::nullopt});
        failed_ = true;
        continue;
      }
      caPems->push_back(config::CertItem{path, std::move(*content)});
    }
  }

 private:
  bool reloading() const { return source_.configPath == nullptr; }

  std::string resolve(std::string_view trimmed) const {
    if (trimmed.empty() || reloading()) return std::string(trimmed);
    return resolveCertPath(trimmed, *source_.configPath);
  }

  // A blank path leaves the entry as it is (at start-up that is a failure);
  // otherwise the resolved path and the text read (empty when the read
  // fails) go into the entry.
  void readEntryFile(std::string& path, std::string& pem, std::string_view requiredWords,
                     std::string_view unreadableWords, std::size_t entry) {
    const std::string_view trimmed = text::trimSpace(path);
    if (trimmed.empty()) {
      if (reloading()) return;
      warn_({std::string(requiredWords), {index_, name_, entry}, std::nullopt});
      failed_ = true;
      return;
    }
    path = resolve(trimmed);
    auto content = platform::readWholeFile(path);
    pem = content ? std::move(*content) : std::string();
    if (!content) {
      warn_({std::string(unreadableWords), {path}, content.error()});
      failed_ = true;
    }
  }

  // At most kKeyPairTries calls; after each incorrect pass phrase the user is
  // asked again. The answer to the last prompt is stored but not tried, and
  // the last incorrect-pass-phrase error is what is reported.
  Status tryKeyPair(config::CertKeyPair& pair, const std::string& writtenKey) {
    Status error;
    bool givenTried = false;
    for (int attempt = 1; attempt <= kKeyPairTries; ++attempt) {
      auto keyPair = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (keyPair) return std::nullopt;
      error = std::move(keyPair).error();
      if (error->text != kIncorrectPassword) return error;
      if (source_.prompt == nullptr) {
        if (source_.given == nullptr || givenTried) return error;
        givenTried = true;
        std::string given = (*source_.given)(pair);
        if (given.empty() || given == pair.Passphrase) return error;
        pair.Passphrase = std::move(given);
        continue;
      }
      PasswordAnswer answer = (*source_.prompt)(formatText("Enter %s pass phrase: ", {writtenKey}));
      if (!answer.error) pair.Passphrase = std::move(answer.text);
    }
    return error;
  }

  std::size_t index_;
  const std::string& name_;
  LoadSource source_;
  Sink warn_;
  bool failed_ = false;
  bool needsPrompt_ = false;
};

void loadConnectSide(config::TCPConnect& connect, TunnelLoader& loader) {
  if (!connect.ConnectTLS) return;
  loader.loadCertificates(connect.Certs, kClientWords);
  loader.loadCaFiles(connect.CACerts, connect.CADatas);
}

// Every file of one tunnel: the listen side's, and those of the connect side
// and of every route's when they speak TLS. True when nothing failed.
// Every certificate and key path of `tunnel` resolved against `configPath`,
// so that what a reload finds names the files it read.
void resolveKeyPairPaths(config::Tunnel& tunnel, const std::string& configPath) {
  const auto resolve = [&configPath](config::List<config::CertKeyPair>& certs) {
    if (!certs) return;
    for (config::CertKeyPair& pair : *certs) {
      for (std::string* path : {&pair.CertFile, &pair.KeyFile}) {
        const std::string_view trimmed = text::trimSpace(*path);
        if (!trimmed.empty()) *path = resolveCertPath(trimmed, configPath);
      }
    }
  };
  resolve(tunnel.Listen.Certs);
  resolve(tunnel.Connect.Certs);
  if (tunnel.Listen.Routes) {
    for (config::Route& route : *tunnel.Listen.Routes) resolve(route.Connect.Certs);
  }
}

bool loadTunnel(config::Tunnel& tunnel, TunnelLoader& loader) {
  loader.checkCaRequirement(tunnel.Listen);
  loader.loadCertificates(tunnel.Listen.Certs, kServerWords);
  loader.loadCaFiles(tunnel.Listen.CACerts, tunnel.Listen.CADatas);
  loadConnectSide(tunnel.Connect, loader);
  if (tunnel.Listen.Routes) {
    for (config::Route& route : *tunnel.Listen.Routes) loadConnectSide(route.Connect, loader);
  }
  return !loader.failed();
}

}  // namespace

std::string resolveCertPath(std::string_view path, std::string_view configPath) {
  if (platform::isAbsolutePath(path)) return std::string(path);
  return platform::joinPath(platform::dirPath(configPath), path);
}

MaybeFailure loadFiles(config::Config& config, const std::string& configPath,
                       const Notices& notices, const PasswordPrompt& prompt) {
  if (!config.Tunnels) return std::nullopt;
  // Warnings are written at once, so they stand before the next prompt.
  const auto writeNow = [&notices](Notice w) { notices.hand(w); };
  for (std::size_t index = 0; index < config.Tunnels->size(); ++index) {
    config::Tunnel& tunnel = (*config.Tunnels)[index];
    const std::string name = tunnel.Name();
    TunnelLoader loader(index, name, LoadSource{&configPath, &prompt}, writeNow);
    if (!loadTunnel(tunnel, loader)) {
      return Failure(kExitSettings, "Failed read certiticate or private key files.");
    }
  }
  return std::nullopt;
}

MaybeFailure loadFiles(config::Config& config, const std::string& configPath,
                       const Notices& notices) {
  return loadFiles(config, configPath, notices,
                   [](const std::string& prompt) { return GetPassword(prompt, 2); });
}

bool reloadTunnelFiles(config::Tunnel& tunnel, std::size_t index, std::vector<Notice>& problems) {
  const std::string name = tunnel.Name();
  TunnelLoader loader(index, name, LoadSource{},
                      [&problems](Notice w) { problems.push_back(std::move(w)); });
  return loadTunnel(tunnel, loader);
}

ReloadedFiles loadReloadedFiles(config::Config& config, const std::string& configPath,
                                const GivenPassphrase& given) {
  ReloadedFiles result;
  if (!config.Tunnels) return result;
  const std::size_t count = config.Tunnels->size();
  result.usable.assign(count, true);
  result.problems.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    config::Tunnel& tunnel = (*config.Tunnels)[index];
    resolveKeyPairPaths(tunnel, configPath);
    const std::string name = tunnel.Name();
    std::vector<Notice>& problems = result.problems[index];
    TunnelLoader loader(index, name, LoadSource{&configPath, nullptr, &given},
                        [&problems](Notice w) { problems.push_back(std::move(w)); });
    loadTunnel(tunnel, loader);
    if (loader.failed()) {
      result.failure = Failure(kExitSettings, "Failed read certiticate or private key files.");
      result.failedTunnel = index;
      return result;
    }
    result.usable[index] = !loader.needsPrompt();
  }
  return result;
}

}  // namespace corvex::tls
