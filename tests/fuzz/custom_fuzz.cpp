// Fuzz target: the "custom" TLS settings string, read and set on a real SSL_CTX.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tls/custom.hpp"
#include "tls/ossl.hpp"

namespace {

using namespace corvex;

// The ALPN wire list that the names should give: length-prefixed, names that
// the format cannot carry left out.
std::string expectedWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const auto& name : names) {
    if (name.empty() || name.size() > 255) continue;
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

// What a context holds after the settings were set on it without a refusal.
void checkContext(const tls::CustomSettings& settings, SSL_CTX* ctx) {
  if (settings.minVersion) {
    FUZZ_CHECK(SSL_CTX_get_min_proto_version(ctx) == *settings.minVersion, "minimum version");
  }
  if (settings.maxVersion) {
    FUZZ_CHECK(SSL_CTX_get_max_proto_version(ctx) == *settings.maxVersion, "maximum version");
  }
  if (settings.nextProtos) {
    const std::string wire = expectedWire(*settings.nextProtos);
    const std::string* stored = tls::alpnWireList(ctx);
    FUZZ_CHECK(wire.empty() ? stored == nullptr : stored != nullptr && *stored == wire, wire);
  }
  if (settings.sessionTicketsDisabled) {
    const bool noTicket = (SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET) != 0;
    FUZZ_CHECK(noTicket == *settings.sessionTicketsDisabled, "session tickets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view custom = fuzz::asText(data, size);
  const tls::ParsedCustom parsed = tls::parseCustom(custom);
  FUZZ_CHECK(parsed.settings == tls::parseCustom(custom).settings, "parsing is not repeatable");
  if (parsed.error) {
    const std::string& text = parsed.error->text;
    FUZZ_CHECK(text.starts_with("Invalid custom setting: \"") ||
                   text.starts_with("Unknown custom setting: \""),
               text);
  }

  // A context of the generic method serves both roles, and the settings are
  // set twice, as a reload does; a fresh context per input keeps every run
  // repeatable, though building one is most of the cost of a run.
  const tls::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  FUZZ_CHECK(ctx != nullptr, "SSL_CTX_new");
  for (int round = 0; round < 2; ++round) {
    const Status applied = tls::applyCustom(custom, ctx.get());
    const Status refused = tls::applySettings(parsed.settings, ctx.get());
    if (refused) {
      FUZZ_CHECK(applied && applied->text == refused->text, refused->text);
      FUZZ_CHECK(refused->text.starts_with("cannot set "), refused->text);
      continue;
    }
    FUZZ_CHECK(applied.has_value() == parsed.error.has_value(), "applyCustom's error");
    if (applied) FUZZ_CHECK(applied->text == parsed.error->text, applied->text);
    checkContext(parsed.settings, ctx.get());
  }
  ERR_clear_error();
  return 0;
}
