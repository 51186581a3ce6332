// Reading the configuration file again for a running service, through every
// check of a start.
#include "app/config_reload.hpp"

#include <map>

#include "app/log_path.hpp"
#include "platform/accounts.hpp"
#include "tls/load_files.hpp"
#include "tls/ticket_key_load.hpp"
#include "tunnel/settings_check.hpp"

namespace corvex::app {

namespace {

void warnFailure(const Notices& notices, const Failure& failure) {
  notices.hand(Notice{failure.format, failure.args, failure.error});
}

// The pass phrases the running tunnels hold, by key file and by key text.
tls::GivenPassphrase givenPassphrases(const config::Config& running) {
  // The returned function outlives this call, so it shares ownership of both maps; copies of it
  // look into the same ones.
  auto byFile = std::make_shared<std::map<std::string, std::string>>();
  auto byText = std::make_shared<std::map<std::string, std::string>>();
  const auto add = [&](const config::List<config::CertKeyPair>& certs) {
    if (!certs) return;
    for (const config::CertKeyPair& pair : *certs) {
      if (pair.Passphrase.empty()) continue;
      // A pair with both a key file and key text is entered in both maps. `emplace` keeps the
      // first pass phrase when several pairs name the same key.
      if (!pair.KeyFile.empty()) byFile->emplace(pair.KeyFile, pair.Passphrase);
      if (!pair.KeyPem.empty()) byText->emplace(pair.KeyPem, pair.Passphrase);
    }
  };
  if (running.Tunnels) {
    for (const config::Tunnel& tunnel : *running.Tunnels) {
      add(tunnel.Listen.Certs);
      add(tunnel.Connect.Certs);
      if (!tunnel.Listen.Routes) continue;
      for (const config::Route& route : *tunnel.Listen.Routes) add(route.Connect.Certs);
    }
  }
  return [byFile, byText](const config::CertKeyPair& pair) {
    // The file is tried before the text. Empty keys are never stored, so a pair without a key file
    // falls through to its text, and one found in neither map gets an empty pass phrase.
    if (auto found = byFile->find(pair.KeyFile); found != byFile->end()) return found->second;
    if (auto found = byText->find(pair.KeyPem); found != byText->end()) return found->second;
    return std::string();
  };
}

bool runs(const config::Config& running, const std::string& name) {
  if (!running.Tunnels) return false;
  for (const config::Tunnel& tunnel : *running.Tunnels) {
    if (tunnel.Name() == name) return true;
  }
  return false;
}

// Builds the new configuration in `fresh` and leaves `running` untouched. The first check to fail
// hands over its notices and returns nothing, so the caller gets either a configuration that
// passed them all or none.
std::optional<tunnel::ReadAgain> readAgain(const std::string& path, const Notices& notices,
                                           const config::Config& running) {
  config::Config fresh;
  if (Status failed = fresh.ReadConfigFile(path)) {
    notices.warn(failed, "Failed to read configuration file: %s.", {path});
    return std::nullopt;
  }
  if (MaybeFailure failed = tunnel::checkTunnelSettings(fresh)) {
    warnFailure(notices, *failed);
    return std::nullopt;
  }
  // The pass phrases come from the running configuration, so a key that is already in use can be
  // matched by its file or text.
  tls::ReloadedFiles files = tls::loadReloadedFiles(fresh, path, givenPassphrases(running));
  if (files.failure) {
    // The failing tunnel's own problems go out first, then the note on kept certificates, and the
    // failure that ends the reload last.
    notices.handAll(files.problems[files.failedTunnel]);
    // A running tunnel keeps its certificates, like every other setting.
    const std::string name = (*fresh.Tunnels)[files.failedTunnel].Name();
    // The name comes from the new file, so a tunnel just added there has no running certificates
    // to keep and gets no such note.
    if (runs(running, name)) notices.warn(std::string(tunnel::kCertificatesKept), {name});
    warnFailure(notices, *files.failure);
    return std::nullopt;
  }
  if (MaybeFailure failed = tls::loadTicketKeys(fresh, path)) {
    // Named as the key reload always has been: the running keys stay.
    notices.hand(Notice{"Failed to reload ticket keys of tunnel %s; it keeps the current ones.",
                        failed->args, failed->error});
    return std::nullopt;
  }
  // This is the last step that can refuse the file, so the log is prepared only for a
  // configuration that passed the earlier checks.
  if (MaybeFailure failed = prepareLog(fresh, path)) {
    warnFailure(notices, *failed);
    return std::nullopt;
  }
  // As the start does: no user named is the one the process runs as.
  if (fresh.User.empty()) {
    // A failed lookup doesn't refuse the reload: the user of the running configuration is used
    // instead.
    auto user = platform::currentUserName();
    fresh.User = user ? *user : running.User;
  }
  return tunnel::ReadAgain{std::move(fresh), std::move(files.usable), std::move(files.problems)};
}

}  // namespace

// The function keeps its own copies of `path` and `notices`, as it may be called long after this
// returns. The running configuration is passed in at each call, so pass phrases and tunnel names
// are taken from the one given then.
tunnel::ConfigSource configFileSource(const std::string& path, const Notices& notices) {
  return tunnel::ConfigSource{path, [path, notices](const config::Config& running) {
                                return readAgain(path, notices, running);
                              }};
}

}  // namespace corvex::app
