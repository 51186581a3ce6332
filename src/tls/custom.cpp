// The grammar of the "custom" TLS settings string, without I/O.
#include "tls/custom.hpp"

#include "core/text.hpp"

namespace corvex::tls {

namespace {

Error invalid(std::string_view key, std::string_view shown) {
  return Error{"Invalid custom setting: \"" + std::string(key) + ": " + std::string(shown) + "\""};
}

// An item that trims to nothing stays in the list. applyNextProtos later leaves such a name out,
// but for cipher suites and curves it matches no known name and is an error.
std::vector<std::string> trimmedItems(std::string_view value) {
  std::vector<std::string> items = text::split(value, ",");
  // The trimmed view points into `item` itself, so a separate string is built before the old text
  // is replaced.
  for (auto& item : items) item = std::string(text::trimSpace(item));
  return items;
}

std::optional<std::uint16_t> versionNumber(std::string_view lowered) {
  static constexpr std::pair<std::string_view, std::uint16_t> kVersions[] = {{"ssl3.0", 0x0300},
                                                                             {"tls1.0", 0x0301},
                                                                             {"tls1.1", 0x0302},
                                                                             {"tls1.2", 0x0303},
                                                                             {"tls1.3", 0x0304}};
  for (const auto& [name, number] : kVersions) {
    if (name == lowered) return number;
  }
  return std::nullopt;
}

// groupNid in custom_apply.cpp must know each number given here; one it lacks would reach OpenSSL
// as NID_undef.
std::optional<std::uint16_t> curveNumber(std::string_view lowered) {
  static constexpr std::pair<std::string_view, std::uint16_t> kCurves[] = {
      {"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}};
  for (const auto& [name, number] : kCurves) {
    if (name == lowered) return number;
  }
  return std::nullopt;
}

// `target` changes only on success. The error carries the fixed label but the value as written:
// "MAXVERSION: TLS9" is reported as "maxVersion: TLS9".
Status parseVersion(std::string_view label, std::string_view value,
                    std::optional<std::uint16_t>& target) {
  const auto number = versionNumber(text::unicodeLower(value));
  if (!number) return invalid(label, value);
  target = number;
  return std::nullopt;
}

Status parseBool(std::string_view label, std::string_view value, std::optional<bool>& target) {
  // Case counts here, unlike for versions, suites and curves: "True" is refused.
  if (value != "true" && value != "false") return invalid(label, value);
  target = value == "true";
  return std::nullopt;
}

Status parseCipherSuites(std::string_view value, CustomSettings& settings) {
  std::vector<std::uint16_t> ids;
  // The whole value is lower-cased before the split, so errors show the lowered item. For
  // "RSA-AES_128_CBC_SHA, Foo" the first item gives 0x002F, then the error names "foo" and
  // `settings` keeps its earlier list.
  for (const auto& item : trimmedItems(text::unicodeLower(value))) {
    const auto id = cipherSuiteId(item);
    if (!id) return invalid("cipherSuites", item);
    ids.push_back(*id);
  }
  settings.cipherSuites = std::move(ids);
  return std::nullopt;
}

Status parseCurves(std::string_view value, CustomSettings& settings) {
  std::vector<std::uint16_t> groups;
  for (const auto& item : trimmedItems(value)) {
    // Lower-cased for the lookup only, so an error shows the item as written. Repeated curves are
    // kept here; applyCurves drops them.
    const auto group = curveNumber(text::unicodeLower(item));
    if (!group) return invalid("CurvePreferences", item);
    groups.push_back(*group);
  }
  settings.curvePreferences = std::move(groups);
  return std::nullopt;
}

// One entry with a key: sets its value or gives the entry's error.
Status parseEntry(const std::string& key, std::string_view value, CustomSettings& settings) {
  // `key` arrives lower-cased from parseCustom, so a new key must be compared in lower case or it
  // would never match.
  if (key == "maxversion") return parseVersion("maxVersion", value, settings.maxVersion);
  if (key == "minversion") return parseVersion("minVersion", value, settings.minVersion);
  if (key == "nextprotos") {
    // ALPN names are compared byte for byte, so their case is kept.
    settings.nextProtos = trimmedItems(value);
    return std::nullopt;
  }
  if (key == "ciphersuites") return parseCipherSuites(value, settings);
  if (key == "curvepreferences") return parseCurves(value, settings);
  if (key == "sessionticketsdisabled") {
    return parseBool("SessionTicketsDisabled", value, settings.sessionTicketsDisabled);
  }
  if (key == "dynamicrecordsizingdisabled") {
    return parseBool("DynamicRecordSizingDisabled", value, settings.dynamicRecordSizingDisabled);
  }
  return Error{"Unknown custom setting: \"" + key + "\""};
}

}  // namespace

std::optional<std::uint16_t> cipherSuiteId(std::string_view name) {
  for (const auto& suite : cipherSuiteNames) {
    if (suite.name == name) return suite.id;
  }
  return std::nullopt;
}

ParsedCustom parseCustom(std::string_view custom) {
  ParsedCustom parsed;
  for (const auto& entry : text::split(custom, ";")) {
    // Only the first colon separates: "nextProtos: a:b" has the value "a:b". Blank entries, such
    // as one after a trailing ";", hold no colon and are skipped.
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string key =
        text::unicodeLower(text::trimSpace(std::string_view(entry).substr(0, colon)));
    // `value` is a view into `entry`. The cut is made on a string_view because substr on the
    // string itself would return a temporary and leave the view dangling.
    const std::string_view value = text::trimSpace(std::string_view(entry).substr(colon + 1));
    parsed.error = parseEntry(key, value, parsed.settings);
    if (parsed.error) break;
  }
  return parsed;
}

// Settings are applied even when parsing stopped early. "minVersion: tls1.2; foo: 1" sets 0x0303
// and then returns the error for "foo". If OpenSSL refuses a value, that error is returned instead
// of the parsing one.
Status applyCustom(std::string_view custom, SSL_CTX* ctx) {
  const ParsedCustom parsed = parseCustom(custom);
  if (Status applied = applySettings(parsed.settings, ctx)) return applied;
  return parsed.error;
}

}  // namespace corvex::tls
