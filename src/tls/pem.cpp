// PEM blocks: decoding with their headers, and base64, without I/O.
#include "tls/pem.hpp"

#include <array>

namespace corvex::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its line feed) and advances `text` past it.
std::string_view takeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Parses the block whose BEGIN line starts `text`; nothing when it is malformed.
std::optional<PemBlock> parseBlockAt(std::string_view text, std::string_view* rest) {
  std::string_view beginLine = trimAscii(takeLine(text));
  // Trimming takes the space of "-----BEGIN " too when nothing follows it.
  if (beginLine.size() < kBegin.size()) return std::nullopt;
  beginLine.remove_prefix(kBegin.size());
  if (beginLine.size() < kDashes.size() || !beginLine.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(beginLine.substr(0, beginLine.size() - kDashes.size()));
  const std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);

  // Headers come first, one "Name: value" per line, and end at the first
  // line without a colon; a blank line after them is skipped with the body.
  std::string body;
  bool inHeaders = true;
  while (!text.empty()) {
    const std::string_view line = trimAscii(takeLine(text));
    if (line.starts_with(kEnd)) {
      if (line != endLine) return std::nullopt;
      auto bytes = decodeBase64(body);
      if (!bytes) return std::nullopt;
      block.bytes = std::move(*bytes);
      if (rest) *rest = text;
      return block;
    }
    const std::size_t colon = line.find(':');
    if (inHeaders && colon != std::string_view::npos) {
      block.headers.emplace_back(std::string(trimAscii(line.substr(0, colon))),
                                 std::string(trimAscii(line.substr(colon + 1))));
      continue;
    }
    inHeaders = false;
    body += line;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PemBlock::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest) {
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (auto block = parseBlockAt(text.substr(at), rest)) return block;
  }
  return std::nullopt;
}

std::vector<PemBlock> decodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view rest;
  while (auto block = decodePem(text, &rest)) {
    blocks.push_back(std::move(*block));
    text = rest;
  }
  return blocks;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::array<int, 4> group{};
  std::size_t filled = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (isAsciiSpace(c)) continue;
    if (padding > 0 && c != '=') return std::nullopt;  // data after the padding
    int value = 0;
    if (c == '=') {
      if (filled < 2) return std::nullopt;
      ++padding;
    } else {
      value = base64Value(c);
      if (value < 0) return std::nullopt;
    }
    group[filled++] = value;
    if (filled < 4) continue;
    const unsigned bits = (unsigned(group[0]) << 18) | (unsigned(group[1]) << 12) |
                          (unsigned(group[2]) << 6) | unsigned(group[3]);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
    filled = 0;
    if (padding > 0) padding = 3;  // nothing but further "=" may follow
  }
  if (filled != 0) return std::nullopt;
  return out;
}

}  // namespace corvex::tls
