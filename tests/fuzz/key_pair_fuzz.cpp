// Fuzz target: PEM decoding and X509KeyPair from arbitrary certificate, key
// and pass-phrase bytes (legacy encrypted keys included).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "tls/certificates.hpp"
#include "tls/key_pair.hpp"
#include "tls/pem.hpp"

namespace {

using namespace corvex;

// Each turn encodes up to 48 bytes, which become 64 base64 characters on a line of their own. As
// 48 is a multiple of 3, padding can appear in the last line only. Empty input gives no line at
// all.
std::string base64Lines(const std::string& bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 48) {
    const std::size_t n = std::min<std::size_t>(48, bytes.size() - at);
    // Room for 64 characters and the terminating NUL that EVP_EncodeBlock adds; the count it
    // returns leaves the NUL out.
    unsigned char line[65];
    const int written = EVP_EncodeBlock(
        line, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
    out += '\n';
  }
  return out;
}

std::string encodePem(const tls::PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  for (const auto& [name, value] : block.headers) out += name + ": " + value + "\n";
  // The blank line marks where the headers stop and the base64 body starts, so a block without
  // headers gets none.
  if (!block.headers.empty()) out += "\n";
  return out + base64Lines(block.bytes) + "-----END " + block.type + "-----\n";
}

// Every block that was decoded must come back the same from its encoding.
void checkPemRoundTrip(std::string_view text) {
  for (const tls::PemBlock& block : tls::decodeAllPem(text)) {
    const std::string encoded = encodePem(block);
    const auto again = tls::decodePem(encoded);
    // Has to come before the comparison, which dereferences the result.
    FUZZ_CHECK(again.has_value(), encoded);
    FUZZ_CHECK(
        again->type == block.type && again->headers == block.headers && again->bytes == block.bytes,
        encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::splitFields(fuzz::asText(data, size), 3);
  const std::string_view certPem = fields[0];
  const std::string_view keyPem = fields[1];
  const std::string_view passphrase = fields[2];
  checkPemRoundTrip(certPem);
  checkPemRoundTrip(keyPem);

  const auto pair = tls::X509KeyPair(certPem, keyPem, passphrase);
  if (pair) {
    // Guards the next check, which takes the front of the chain and the key.
    FUZZ_CHECK(!pair->chain.empty() && pair->key != nullptr, "a pair without chain or key");
    FUZZ_CHECK(X509_check_private_key(pair->chain.front().get(), pair->key.get()) == 1,
               "a key that does not belong to the leaf");
    const auto chain = tls::parseCertificates(certPem);
    FUZZ_CHECK(chain && chain->size() == pair->chain.size(), "the chain's length");
  } else {
    FUZZ_CHECK(!pair.error().text.empty(), "an error without a text");
  }
  // OpenSSL keeps its error queue per thread, so errors left by a refused input would still be
  // there for the next one.
  ERR_clear_error();
  return 0;
}
