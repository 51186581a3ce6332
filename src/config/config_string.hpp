// Text forms of the configuration records: indented JSON, or the brace form
// when a record cannot be encoded.
#pragma once

#include <string>

#include "config/model.hpp"

namespace corvex::config {

/// The indent unit of every display of a record.
inline constexpr std::string_view kDisplayIndent = "    ";

/// The record as "{Field:value ...}": fields in declared order under their
/// field names, texts raw, integers in decimal, truth values as true/false,
/// lists as "[a b]" (an absent list as "[]"), nested records in braces.
std::string braceForm(const Config& config);
std::string braceForm(const written::Config& config);

/// The written record as JSON indented by four spaces, without a final line
/// feed; its brace form when the encoder fails.
std::string indentedText(const written::Config& config);

}  // namespace corvex::config
