// Decoding the configuration records from JSON, full and written form.
#pragma once

#include <string_view>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::config {

/// Decodes `json` into `into`. Keys match exactly, else under case folding;
/// unknown members are skipped; a member given twice is decoded again into the
/// same field; null keeps a text, integer, truth value or record and makes a
/// list absent; an optional key follows the rules of its value. A syntax error or trailing text
/// fails before anything is stored; a value of the wrong kind fails naming the field, while the
/// other members are still stored.
Status decodeConfig(std::string_view json, Config& into);
Status decodeWrittenConfig(std::string_view json, written::Config& into);

}  // namespace corvex::config
