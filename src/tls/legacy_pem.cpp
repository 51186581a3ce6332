// Decryption of private keys in the legacy PEM form (Proc-Type/DEK-Info headers).
#include "tls/legacy_pem.hpp"

#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tls/ossl.hpp"

namespace corvex::tls {

namespace {

// The ciphers of the legacy form, named as DEK-Info writes them; OpenSSL
// fetches them under the same names.
constexpr std::array<std::string_view, 5> kCiphers{"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                   "AES-192-CBC", "AES-256-CBC"};

// Single DES lives only in OpenSSL 3's legacy provider. Loading that provider
// into the default library context would widen what the whole program
// accepts, so these ciphers are fetched from a context of their own.
OSSL_LIB_CTX* legacyContext() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      OSSL_PROVIDER_load(ctx, "legacy");
      OSSL_PROVIDER_load(ctx, "default");
    }
    return ctx;
  }();
  return context;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// PKCS #7 padding: 1 to blockSize bytes, each holding the padding length.
std::optional<std::size_t> paddingLength(std::string_view plain, std::size_t blockSize) {
  if (plain.empty()) return std::nullopt;
  const auto length = static_cast<unsigned char>(plain.back());
  if (length == 0 || length > blockSize || length > plain.size()) return std::nullopt;
  for (std::size_t i = plain.size() - length; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != length) return std::nullopt;
  }
  return length;
}

}  // namespace

Result<std::string> decryptLegacyPem(std::string_view dekInfo, std::string_view data,
                                     std::string_view passphrase) {
  const std::size_t comma = dekInfo.find(',');
  if (comma == std::string_view::npos) return Error{"x509: malformed DEK-Info header"};
  const std::string_view name = dekInfo.substr(0, comma);
  if (std::find(kCiphers.begin(), kCiphers.end(), name) == kCiphers.end()) {
    return Error{"x509: unknown encryption type " + std::string(name)};
  }

  const CipherPtr cipher(EVP_CIPHER_fetch(legacyContext(), std::string(name).c_str(), nullptr));
  if (!cipher)
    return Error{"x509: cipher " + std::string(name) + " unavailable: " + lastOpenSslError()};
  const auto blockSize = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  const auto iv = decodeHex(dekInfo.substr(comma + 1));
  if (!iv || iv->size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher.get()))) {
    return Error{"x509: incorrect IV size"};
  }
  if (data.empty() || data.size() % blockSize != 0) {
    return Error{"x509: encrypted PEM data is not a multiple of the block size"};
  }

  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv->data()),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.data(), nullptr) <= 0) {
    return Error{"x509: key derivation failed: " + lastOpenSslError()};
  }

  // Padding is checked here rather than by OpenSSL, so a wrong pass phrase
  // gives its own error and not the library's generic "bad decrypt".
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(data.size() + blockSize, '\0');
  int written = 0;
  int finalWritten = 0;
  const bool decrypted =
      ctx &&
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(),
                          reinterpret_cast<const unsigned char*>(iv->data()), nullptr) &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &finalWritten);
  OPENSSL_cleanse(key.data(), key.size());
  if (!decrypted) return Error{"x509: decryption failed: " + lastOpenSslError()};
  plain.resize(static_cast<std::size_t>(written + finalWritten));

  const auto padding = paddingLength(plain, blockSize);
  if (!padding) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error{std::string(kIncorrectPassword)};
  }
  plain.resize(plain.size() - *padding);
  return plain;
}

}  // namespace corvex::tls
