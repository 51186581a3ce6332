// The --showcfg display: the configuration file as written, pass phrases masked.
#include "present/show_config.hpp"

#include "config/config_string.hpp"
#include "config/json_decode.hpp"
#include "config/preprocessor.hpp"
#include "core/ansi.hpp"
#include "core/exit_status.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/stdio.hpp"
#include "present/json_format.hpp"

namespace corvex::present {

namespace {

// A list that is already present keeps its elements.
template <class T>
void makePresent(config::List<T>& list) {
  if (!list) list.emplace();
}

void maskList(config::List<config::written::CertKeyPair>& certs) {
  if (!certs) return;
  for (config::written::CertKeyPair& pair : *certs) {
    if (!text::trimSpace(pair.Passphrase).empty()) {
      // The length is that of the untrimmed text: " ab " becomes four asterisks. A blank phrase is
      // left as written, so the display still shows that none was set.
      pair.Passphrase = std::string(pair.Passphrase.size(), '*');
    }
  }
}

// The tunnel's own connect side and those of its routes.
std::vector<config::written::TCPConnect*> connectSides(config::written::Tunnel& tunnel) {
  // The pointers refer into the tunnel itself, so changes made through them reach the record. They
  // hold only while the tunnel stays in place and its Routes list is not resized. Without routes
  // the result has one entry.
  std::vector<config::written::TCPConnect*> sides{&tunnel.Connect};
  if (tunnel.Listen.Routes) {
    for (config::written::Route& route : *tunnel.Listen.Routes) sides.push_back(&route.Connect);
  }
  return sides;
}

std::string heading(const std::string& configPath, bool mono) {
  if (mono) return "Configuration file: " + configPath + "\n";
  return ansi::paint("1;1", "Configuration file: ") + ansi::paint("38;5;19", configPath) + "\n";
}

}  // namespace

void fillEmptyLists(config::written::Config& config) {
  // An absent tunnel list stays absent; only lists within existing tunnels are filled in.
  if (!config.Tunnels) return;
  for (config::written::Tunnel& tunnel : *config.Tunnels) {
    makePresent(tunnel.Listen.Certs);
    makePresent(tunnel.Listen.CACerts);
    for (config::written::TCPConnect* connect : connectSides(tunnel)) {
      makePresent(connect->Certs);
      makePresent(connect->CACerts);
    }
  }
}

void maskPassphrases(config::written::Config& config) {
  if (!config.Tunnels) return;
  for (config::written::Tunnel& tunnel : *config.Tunnels) {
    maskList(tunnel.Listen.Certs);
    // The connect sides of routes can carry certificates with pass phrases too, so they are masked
    // along with the tunnel's own.
    for (config::written::TCPConnect* connect : connectSides(tunnel)) maskList(connect->Certs);
  }
}

// The record is taken by value, so filling and masking change this copy and not the caller's.
std::string configDisplay(config::written::Config config, const std::string& configPath,
                          bool showPassphrase, bool mono) {
  fillEmptyLists(config);
  // Masking comes before the encoding, so the JSON text and everything laid out from it already
  // hold the asterisks.
  if (!showPassphrase) maskPassphrases(config);
  const std::string json = config::indentedText(config);
  // The empty key colour selects the formatter's default. The coloured form ends with one line
  // feed more than the plain one.
  return heading(configPath, mono) +
         (mono ? PlainJSON(json, kDisplayWidth) : ColorJSON(json, "", kDisplayWidth));
}

// Reading, preprocessing and decoding each return at their first error, and output starts only
// after all three succeeded, so a failure leaves no partial display. The three failures share one
// exit status and differ in their message and cause.
MaybeFailure showConfig(const std::string& configPath, bool showPassphrase, bool mono) {
  const Result<std::string> content = platform::readWholeFile(configPath);
  if (!content) {
    return Failure(kExitConfigFile, "Failed to read configuration file: %s.", {configPath},
                   content.error());
  }
  const Result<std::string> json = config::PreprocessJson(*content, configPath);
  if (!json) {
    return Failure(kExitConfigFile, "Failed to preprocess configuration file: %s.", {configPath},
                   json.error());
  }
  config::written::Config written;
  // A Status holds a value when there is an error, so the branch is entered on failure; otherwise
  // written has been filled.
  if (const Status decoded = config::decodeWrittenConfig(*json, written)) {
    return Failure(kExitConfigFile, "Failed to parse configuration file: %s.", {configPath},
                   decoded);
  }
  // The record is handed over here and must not be used afterwards.
  platform::writeStdout(configDisplay(std::move(written), configPath, showPassphrase, mono));
  return std::nullopt;
}

}  // namespace corvex::present
