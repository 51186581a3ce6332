// Fuzz target: a configuration file's bytes read through the same entry point
// as a file, then encoded and decoded again, and shown as the display shows it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_string.hpp"
#include "config/json_codec.hpp"
#include "config/model.hpp"
#include "fuzz_support.hpp"
#include "present/json_format.hpp"
#include "present/show_config.hpp"

namespace {

using namespace corvex;

config::List<config::written::CertKeyPair> writtenPairs(
    const config::List<config::CertKeyPair>& pairs) {
  if (!pairs) return std::nullopt;
  std::vector<config::written::CertKeyPair> out;
  for (const auto& p : *pairs) out.push_back({p.CertFile, p.KeyFile, p.Passphrase});
  return out;
}

// The written form of a full record: what decoding the same text in written
// form must give, since the written keys are a subset of the full ones.
config::written::Config writtenFrom(const config::Config& full) {
  config::written::Config w{full.User, full.Group, std::nullopt};
  if (!full.Tunnels) return w;
  w.Tunnels.emplace();
  for (const auto& t : *full.Tunnels) {
    const auto& l = t.Listen;
    const auto& c = t.Connect;
    w.Tunnels->push_back(
        {{l.Addr, l.Port, writtenPairs(l.Certs), l.ClientAuth, l.ClientVerify, l.CACerts, l.Custom},
         {c.Addr, c.Port, c.Timeout, c.ConnectTLS, c.ServerName, writtenPairs(c.Certs),
          c.ServerVerify, c.CACerts, c.Custom}});
  }
  return w;
}

void checkRoundTrip(const config::Config& decoded, std::string_view indent) {
  const std::string encoded = config::encodeConfig(decoded, indent);
  config::Config again;
  const Status err = config::decodeConfig(encoded, again);
  FUZZ_CHECK(!err, err ? err->text + " in " + encoded : "");
  FUZZ_CHECK(again == decoded, encoded);
  FUZZ_CHECK(config::encodeConfig(again, indent) == encoded, encoded);
}

void checkDisplay(const config::written::Config& written) {
  const std::string text = present::configDisplay(written, "/fuzz/corvex.json", false, true);
  const std::string coloured = present::configDisplay(written, "/fuzz/corvex.json", false, false);
  // The encoder escapes the escape character, so colour codes come only from the formatter.
  FUZZ_CHECK(fuzz::withoutColour(coloured) == text + "\n", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string path = "/fuzz/corvex.json";
  const config::IncludeReader noIncludes = [](const std::string& include) -> Result<std::string> {
    return Error{"open " + include + ": no such file or directory", 2};
  };

  config::Config full;
  const Status fullError = full.ReadConfigText(text, path, noIncludes);
  // A wrong kind stops nothing: what was stored must still encode and decode back.
  checkRoundTrip(full, {});
  checkRoundTrip(full, config::kDisplayIndent);
  FUZZ_CHECK(!full.String().empty(), "an empty display of a record");

  const auto json = config::PreprocessJson(text, path, noIncludes);
  if (!json) return 0;
  config::written::Config written;
  const Status writtenError = config::decodeWrittenConfig(*json, written);
  if (!fullError && !writtenError) {
    FUZZ_CHECK(
        config::encodeWrittenConfig(writtenFrom(full)) == config::encodeWrittenConfig(written),
        config::encodeWrittenConfig(written));
  }
  if (!writtenError) checkDisplay(written);
  return 0;
}
