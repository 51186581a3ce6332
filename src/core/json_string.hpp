// JSON string literals, written the same way by the configuration display
// and the connection log.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

/// `text` as a JSON string literal: HTML-safe (<, > and & escaped), U+2028
/// and U+2029 escaped, invalid UTF-8 as \ufffd.
std::string encodeJsonString(std::string_view text);

}  // namespace corvex
