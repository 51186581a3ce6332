// Decoding JSON into the configuration records: RapidJSON DOM, then a walk over the field tables.
#include "config/json_decode.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdint>

#include "config/fields.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace corvex::config {

namespace {

// ---------------------------------------------------------------------------
// Text preparation. The parser rejects an escaped lone surrogate and stops at
// a NUL byte as if the text ended there; the configuration rules want the
// former read as U+FFFD and the latter refused as a syntax error.

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `pos`, or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexDigit(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The parser's message with the place it names: the preprocessed text is one
// long line, so a few bytes from there help more than the offset alone.
Error syntaxError(std::string_view json, std::size_t offset, std::string_view message) {
  if (!message.empty() && message.back() == '.') message.remove_suffix(1);
  const std::string where = offset < json.size() ? " near " + quoteText(json.substr(offset, 20))
                                                 : std::string(" at the end of the text");
  return Error{"JSON syntax error at offset " + std::to_string(offset) + where + ": " +
               std::string(message)};
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies `json`, writing every escaped lone surrogate as \ufffd (same length,
// so parser offsets stay true to the input). Fails on a NUL byte.
Result<std::string> prepareText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t pos = 0; pos < json.size();) {
    const char c = json[pos];
    if (c == '\0') return syntaxError(json, pos, "NUL byte");
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      ++pos;
      continue;
    }
    const long unit = escapedUnit(json, pos);
    if (unit < 0 || !(isHighSurrogate(unit) || isLowSurrogate(unit))) {
      out.append(json.substr(pos, 2));  // any other escape, the escaped byte included
      pos += 2;
    } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, pos + 6))) {
      out.append(json.substr(pos, 12));
      pos += 12;
    } else {
      out += "\\ufffd";
      pos += 6;
    }
  }
  return out;
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded d = text::decodeUtf8(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.length));
    } else {
      text::appendUtf8(out, 0xFFFD);
    }
    pos += d.length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The walk over the parsed document.

using Value = rapidjson::Value;

std::string_view kindName(const Value& v) {
  if (v.IsString()) return "a string";
  if (v.IsInt()) return "an integer";
  if (v.IsInt64() || v.IsUint64()) return "an integer out of the signed 32-bit range";
  if (v.IsNumber()) return "a number with a fraction, an exponent or too many digits";
  if (v.IsBool()) return "a truth value";
  if (v.IsArray()) return "a list";
  if (v.IsObject()) return "an object";
  return "null";
}

class Decoder {
 public:
  Status firstError() const { return error_; }

  // The scalar decoders answer whether they stored a value.
  bool decode(const Value& v, std::string& into, const std::string& path) {
    if (v.IsNull()) return false;
    if (!v.IsString()) return wrongKind(v, "a string", path);
    into = validUtf8(std::string_view(v.GetString(), v.GetStringLength()));
    return true;
  }

  bool decode(const Value& v, std::int32_t& into, const std::string& path) {
    if (v.IsNull()) return false;
    // Integers written with a fraction or an exponent parse as doubles, so
    // IsInt holds exactly for plain integers in the signed 32-bit range.
    if (!v.IsInt()) return wrongKind(v, "a signed 32-bit integer", path);
    into = v.GetInt();
    return true;
  }

  bool decode(const Value& v, bool& into, const std::string& path) {
    if (v.IsNull()) return false;
    if (!v.IsBool()) return wrongKind(v, "true or false", path);
    into = v.GetBool();
    return true;
  }

  // An optional key follows the rules of its value; null keeps what it holds.
  template <class T>
  void decode(const Value& v, Optional<T>& into, const std::string& path) {
    T value = into.value_or(T{});
    if (decode(v, value, path)) into = std::move(value);
  }

  template <class T>
  void decode(const Value& v, List<T>& into, const std::string& path) {
    if (v.IsNull()) {
      into.reset();
      return;
    }
    if (!v.IsArray()) {
      wrongKind(v, "a list", path);
      return;
    }
    if (!into) into.emplace();
    decodeElements(v, *into, path);
  }

  // An optional list: null stores nothing.
  template <class T>
  bool decode(const Value& v, Items<T>& into, const std::string& path) {
    if (v.IsNull()) return false;
    if (!v.IsArray()) return wrongKind(v, "a list", path);
    decodeElements(v, into, path);
    return true;
  }

  template <fields::IsRecord R>
  void decode(const Value& v, R& into, const std::string& path) {
    if (v.IsNull()) return;
    if (!v.IsObject()) {
      wrongKind(v, "an object", path);
      return;
    }
    for (const auto& member : v.GetObject()) {
      const std::string_view key(member.name.GetString(), member.name.GetStringLength());
      const std::size_t selected = fields::find<R>(key);
      fields::forEach(into, [&](std::size_t index, std::string_view fieldKey, auto& field) {
        if (index == selected) decode(member.value, field, join(path, fieldKey));
      });
    }
  }

 private:
  // Elements that exist already are decoded again, like any field given twice.
  template <class T>
  void decodeElements(const Value& v, std::vector<T>& into, const std::string& path) {
    into.resize(v.Size());
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
      decode(v[i], into[i], path + "[" + std::to_string(i) + "]");
    }
  }

  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  bool wrongKind(const Value& v, std::string_view expected, const std::string& path) {
    if (error_) return false;
    const std::string where = path.empty() ? "the configuration" : "field " + path;
    error_ = Error{"cannot decode " + where + ": expected " + std::string(expected) + ", found " +
                   std::string(kindName(v))};
    return false;
  }

  Status error_;
};

template <class Record>
Status decodeRecord(std::string_view json, Record& into) {
  auto prepared = prepareText(json);
  if (!prepared) return prepared.error();
  rapidjson::Document document;
  // Iterative parsing keeps deep nesting off the call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(prepared->data(), prepared->size());
  if (document.HasParseError()) {
    return syntaxError(json, document.GetErrorOffset(),
                       rapidjson::GetParseError_En(document.GetParseError()));
  }
  Decoder decoder;
  decoder.decode(document, into, "");
  return decoder.firstError();
}

}  // namespace

Status decodeConfig(std::string_view json, Config& into) { return decodeRecord(json, into); }

Status decodeWrittenConfig(std::string_view json, written::Config& into) {
  return decodeRecord(json, into);
}

}  // namespace corvex::config
