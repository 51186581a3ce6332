// Console colours: the escape sequences of every coloured text, written once.
#pragma once

#include <string>
#include <string_view>

namespace corvex::ansi {

/// Back to the console's normal text.
inline constexpr std::string_view kReset = "\33[0m";

/// The escape that selects the rendition `params` ("1", "38;5;27", ...).
inline std::string sgr(std::string_view params) { return "\33[" + std::string(params) + "m"; }

/// `text` in the rendition `params`, then back to normal.
inline std::string paint(std::string_view params, std::string_view text) {
  return sgr(params) + std::string(text) + std::string(kReset);
}

// Renditions that more than one display uses.
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kBlue = "38;5;27";     // paths, the version
inline constexpr std::string_view kMagenta = "38;5;13";  // the program's banner
inline constexpr std::string_view kBoldBlue = "38;5;27;1";
inline constexpr std::string_view kBoldMagenta = "38;5;13;1";

}  // namespace corvex::ansi
