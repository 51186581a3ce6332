// PEM blocks: decoding with their headers, and base64, without I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::tls {

/// One "-----BEGIN TYPE-----" block: its type, its "Name: value" headers in
/// order, and the decoded bytes of its body.
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;

  /// The value of the first header called `name`, or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

/// Decodes the first well-formed PEM block of `text`. A BEGIN line without a
/// matching END line, or a body that is not valid base64, is passed over and
/// the search goes on after it. When `rest` is given it receives the text
/// after the block's END line. Nothing: no block found.
std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest = nullptr);

/// Every well-formed PEM block of `text`, in order.
std::vector<PemBlock> decodeAllPem(std::string_view text);

/// Decodes standard base64 with "=" padding; white space is skipped. Nothing
/// for any other character, a misplaced "=" or a truncated group.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace corvex::tls
