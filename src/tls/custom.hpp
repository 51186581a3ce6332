// The "custom" TLS settings string: its grammar, and its values set on an SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvex::tls {

struct CipherSuiteName {
  std::string_view name;  // lower case, as the settings string names it
  std::uint16_t id;       // IANA cipher-suite number
};

/// The TLS 1.0-1.2 cipher suites that the settings string can name.
inline constexpr std::array<CipherSuiteName, 22> cipherSuiteNames{{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

/// The identifier of a name of cipherSuiteNames (exact match), or nothing.
std::optional<std::uint16_t> cipherSuiteId(std::string_view name);

/// The values a settings string sets; what it leaves unset stays nothing.
struct CustomSettings {
  std::optional<std::uint16_t> minVersion{};  // 0x0300 (SSL 3.0) to 0x0304 (TLS 1.3)
  std::optional<std::uint16_t> maxVersion{};
  std::optional<std::vector<std::string>> nextProtos{};          // ALPN names, in order
  std::optional<std::vector<std::uint16_t>> cipherSuites{};      // IANA numbers, in order
  std::optional<std::vector<std::uint16_t>> curvePreferences{};  // IANA named groups
  std::optional<bool> sessionTicketsDisabled{};
  std::optional<bool> dynamicRecordSizingDisabled{};
  bool operator==(const CustomSettings&) const = default;
};

/// The settings of every entry before the first bad one, and that entry's
/// error ("Invalid custom setting: ..." or "Unknown custom setting: ...").
struct ParsedCustom {
  CustomSettings settings;
  Status error;
};

/// Reads a settings string: entries at ";", key and value at the first ":",
/// both trimmed, the key lower-cased; a later entry replaces an earlier one;
/// entries without ":" are ignored; the first bad entry stops the reading.
ParsedCustom parseCustom(std::string_view custom);

/// Sets `settings` on `ctx`; fails only when OpenSSL refuses a value.
Status applySettings(const CustomSettings& settings, SSL_CTX* ctx);

/// Reads `custom` and sets its values on `ctx`. The entries before a bad one
/// stay set when its error is returned. Prints nothing.
Status applyCustom(std::string_view custom, SSL_CTX* ctx);

/// The ALPN names that applyCustom stored on `ctx`, in the wire format
/// (length-prefixed); nothing when none were set.
const std::string* alpnWireList(const SSL_CTX* ctx);

}  // namespace corvex::tls
