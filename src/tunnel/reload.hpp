// Reloading a running tunnel's settings: the configuration read again, and
// the TLS contexts of new settings, taken only when every step passed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/notice.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/tunnel_state.hpp"

namespace corvex::tunnel {

/// The warning for a tunnel that keeps its settings because its new files
/// cannot be used.
inline constexpr std::string_view kCertificatesKept =
    "Failed to reload certificates of tunnel %s; it keeps the current ones.";

/// A configuration read again for a reload, through every start-up check.
struct ReadAgain {
  config::Config config;
  /// Per tunnel of `config` (a missing entry: usable): false when its new
  /// settings cannot be used, e.g. a key that would need a pass phrase
  /// typed again; `problems` then says why.
  std::vector<bool> usable;
  std::vector<std::vector<Notice>> problems;
};

/// Where a reload reads its configuration.
struct ConfigSource {
  std::string path;  // the file, for the messages
  /// The configuration to run, given the running one (for the pass
  /// phrases given at start); none when the file cannot be used, after
  /// warnings that say why.
  std::function<std::optional<ReadAgain>(const config::Config& running)> read;
};

/// What a reload did to the certificates of one TLS tunnel.
struct TunnelReload {
  std::string name;
  bool reloaded = false;
  /// Why it keeps its current contexts: the problems found, worded as at
  /// start-up, and the reason a context could not be built.
  std::vector<Notice> problems;
  Status error;
  /// A side's custom settings are invalid: a start would refuse them.
  bool invalid = false;
};

/// Builds every TLS context of `fresh`, new settings that no connection uses
/// yet, from the texts its record holds; each is taken only when its build
/// found nothing to skip over, so that a certificate the running settings
/// have does not go missing from the new ones.
TunnelReload buildReloadedContexts(TunnelState& fresh, const TlsSetup& tls);

/// The running tunnels with the files of each listening TLS tunnel read
/// again from the paths the record holds (resolved at start, pass phrases
/// as held, never a prompt): the reload of a run that has no configuration
/// file to read. `listening[i]` false leaves tunnel i as it is.
ReadAgain rereadCertificates(const config::Config& running, const std::vector<bool>& listening);

}  // namespace corvex::tunnel
