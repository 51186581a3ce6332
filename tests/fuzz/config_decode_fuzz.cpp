// Fuzz target: a configuration file's bytes read through the same entry point
// as a file, then encoded and decoded again, and shown as the display shows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "config/config_string.hpp"
#include "config/fields.hpp"
#include "config/json_decode.hpp"
#include "config/json_encode.hpp"
#include "config/model.hpp"
#include "fuzz_support.hpp"
#include "present/json_format.hpp"
#include "present/show_config.hpp"

namespace {

using namespace corvex;

template <class T>
struct ListOf : std::false_type {};
template <class T>
struct ListOf<config::List<T>> : std::true_type {
  using Element = T;
};

// Fields that can stand for each other: the same type, two records, or two
// lists of records.
template <class W, class F>
constexpr bool kCopyable = [] {
  using config::fields::IsRecord;
  if constexpr (std::is_same_v<W, F> || (IsRecord<W> && IsRecord<F>)) {
    return true;
  } else if constexpr (ListOf<W>::value && ListOf<F>::value) {
    return IsRecord<typename ListOf<W>::Element> && IsRecord<typename ListOf<F>::Element>;
  } else {
    return false;
  }
}();

template <class W, class F>
void copyWritten(W& written, const F& full);

// One field of the written form from the full form's field of the same key.
template <class W, class F>
void copyField(W& written, const F& full) {
  if constexpr (std::is_same_v<W, F>) {
    written = full;
  } else if constexpr (config::fields::IsRecord<W>) {
    copyWritten(written, full);
  } else {  // lists of records
    if (!full) return written.reset();
    written.emplace(full->size());
    for (std::size_t i = 0; i < full->size(); ++i) copyField((*written)[i], (*full)[i]);
  }
}

// The written form of a full record: what decoding the same text in written
// form must give, since the written keys are a subset of the full ones.
template <class W, class F>
void copyWritten(W& written, const F& full) {
  config::fields::forEach(written, [&](std::size_t, std::string_view key, auto& to) {
    config::fields::forEach(full, [&](std::size_t, std::string_view fullKey, const auto& from) {
      using To = std::remove_cvref_t<decltype(to)>;
      using From = std::remove_cvref_t<decltype(from)>;
      if constexpr (kCopyable<To, From>) {
        if (key == fullKey) copyField(to, from);
      }
    });
  });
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
    config::written::Config fromFull;
    copyWritten(fromFull, full);
    FUZZ_CHECK(config::encodeWrittenConfig(fromFull) == config::encodeWrittenConfig(written),
               config::encodeWrittenConfig(written));
  }
  if (!writtenError) checkDisplay(written);
  return 0;
}
