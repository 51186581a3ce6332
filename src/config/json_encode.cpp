// Encoding the configuration records as JSON, compact or indented.
#include "config/json_encode.hpp"

#include <cstdint>

#include "config/fields.hpp"
#include "core/json_string.hpp"

namespace corvex::config {

namespace {

// Writes values at a nesting depth; a non-empty unit puts every member and
// element on its own line.
class Encoder {
 public:
  explicit Encoder(std::string_view unit) : unit_(unit) {}
  // Moves the buffer out, so call it once, after the last encode.
  std::string take() { return std::move(out_); }

  void encode(const std::string& text, int) { out_ += encodeJsonString(text); }
  void encode(std::int32_t number, int) { out_ += std::to_string(number); }
  void encode(bool flag, int) { out_ += flag ? "true" : "false"; }

  // Null and empty stay distinct: an absent list gives null, a present one without elements gives
  // [].
  template <class T>
  void encode(const List<T>& list, int depth) {
    if (!list) {
      out_ += "null";
      return;
    }
    encodeElements(*list, depth);
  }

  template <class T>
  void encode(const Items<T>& items, int depth) {
    encodeElements(items, depth);
  }

  // Dereferences unchecked, so the value must be present; the record overload ensures this for its
  // fields by skipping absent keys first.
  template <class T>
  void encode(const Optional<T>& value, int depth) {
    encode(*value, depth);
  }

  template <fields::IsRecord R>
  void encode(const R& record, int depth) {
    out_ += '{';
    bool first = true;
    fields::forEach(record, [&](std::size_t, std::string_view key, const auto& field) {
      // Skipping before the comma is written means an absent first field leaves no stray comma
      // behind.
      if (fields::isAbsentKey(field)) return;
      if (!first) out_ += ',';
      first = false;
      newLine(depth + 1);
      out_ += encodeJsonString(key);
      out_ += unit_.empty() ? ":" : ": ";
      encode(field, depth + 1);
    });
    newLine(depth);
    out_ += '}';
  }

 private:
  template <class T>
  void encodeElements(const std::vector<T>& elements, int depth) {
    // Returning early keeps an empty list as [] even in indented form, with no line break between
    // the brackets.
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_ += ',';
      newLine(depth + 1);
      encode(elements[i], depth + 1);
    }
    newLine(depth);
    out_ += ']';
  }

  // With a two-space unit, depth 2 gives a line break and four spaces; an empty unit writes
  // nothing, which makes the output compact.
  void newLine(int depth) {
    if (unit_.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += unit_;
  }

  // A view only: the caller's indent text must outlive the encoder.
  std::string_view unit_;
  std::string out_;
};

template <class Record>
std::string encodeRecord(const Record& record, std::string_view indentUnit) {
  Encoder encoder(indentUnit);
  // Depth 0 puts the closing brace at the left margin.
  encoder.encode(record, 0);
  return encoder.take();
}

}  // namespace

std::string encodeConfig(const Config& config, std::string_view indentUnit) {
  return encodeRecord(config, indentUnit);
}

std::string encodeWrittenConfig(const written::Config& config, std::string_view indentUnit) {
  return encodeRecord(config, indentUnit);
}

}  // namespace corvex::config
