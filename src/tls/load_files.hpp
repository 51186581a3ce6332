// loadFiles: reads every certificate, key and CA file into the configuration
// and proves that each certificate opens with its key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "core/failure.hpp"
#include "core/notice.hpp"
#include "tls/passphrase.hpp"

namespace corvex::tls {

/// Asks for a pass phrase with the given prompt text.
using PasswordPrompt = std::function<PasswordAnswer(const std::string& prompt)>;

/// The pass phrase given at start for the key of `pair` (matched by its
/// file, else its text), or "" when none was.
using GivenPassphrase = std::function<std::string(const config::CertKeyPair& pair)>;

/// How many times one certificate entry is tried with X509KeyPair.
inline constexpr int kKeyPairTries = 3;

/// A certificate, key or CA path as the configuration gives it (already
/// trimmed), resolved by slash rules: a path beginning with "/" stays as it
/// is; any other is joined to the directory of `configPath` and cleaned.
std::string resolveCertPath(std::string_view path, std::string_view configPath);

/// Goes through the tunnels in order: checks the CA requirement of the
/// client-certificate policy, reads every certificate, key and CA file into
/// the configuration (resolved paths and PEM texts), tries every certificate
/// with its key, prompting on the console for the pass phrase of a
/// legacy-encrypted key and storing the answer. Hands a warning to `notices`
/// for every problem of a tunnel; the failure to report (status 2) comes at the end of the first
/// failed one, and later tunnels are not looked at.
MaybeFailure loadFiles(config::Config& config, const std::string& configPath,
                       const Notices& notices);

/// The same with the prompt supplied by the caller.
MaybeFailure loadFiles(config::Config& config, const std::string& configPath,
                       const Notices& notices, const PasswordPrompt& prompt);

/// Reads again every file of one tunnel of a running configuration, from the
/// paths the record holds (resolved at start-up, so used as they stand) and
/// with the pass phrases it holds, never prompting. The same checks as at
/// start-up; PEM texts that came without a path are kept. Every problem is
/// added to `problems` with the start-up's wording. True when none was found;
/// `tunnel` is then ready for new contexts, otherwise it is to be thrown away.
bool reloadTunnelFiles(config::Tunnel& tunnel, std::size_t index, std::vector<Notice>& problems);

/// What loading the files of a configuration read again while running found.
struct ReloadedFiles {
  /// A start would fail: the failure to warn about, after `problems` of
  /// the tunnel at `failedTunnel`.
  MaybeFailure failure;
  std::size_t failedTunnel = 0;
  /// Per tunnel: false when a key would need its pass phrase typed again.
  std::vector<bool> usable;
  /// Per tunnel, every problem found, worded as at start-up.
  std::vector<std::vector<Notice>> problems;
};

/// loadFiles for a configuration file read again by a running process:
/// the same checks, every path resolved against `configPath` (and named so
/// in the problems), and no prompt: a key that the pass phrase in the file
/// does not open is tried with the one given at start (`given`); when that
/// fails too, only its tunnel is unusable. Tunnels after the first failed
/// one are not looked at. Nothing is written.
ReloadedFiles loadReloadedFiles(config::Config& config, const std::string& configPath,
                                const GivenPassphrase& given);

}  // namespace corvex::tls
