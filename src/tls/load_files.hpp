// loadFiles: reads every certificate, key and CA file into the configuration
// and proves that each certificate opens with its key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "report/messages.hpp"
#include "tls/passphrase.hpp"

namespace corvex::tls {

/// Asks for a pass phrase with the given prompt text.
using PasswordPrompt = std::function<PasswordAnswer(const std::string& prompt)>;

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
/// legacy-encrypted key and storing the answer. Warns for every problem of a
/// tunnel, then aborts with status 2 at the end of the first failed one.
void loadFiles(config::Config& config, const std::string& configPath,
               const report::Reporter& reporter);

/// The same with the prompt supplied by the caller.
void loadFiles(config::Config& config, const std::string& configPath,
               const report::Reporter& reporter, const PasswordPrompt& prompt);

}  // namespace corvex::tls
