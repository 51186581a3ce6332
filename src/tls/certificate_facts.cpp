// Facts about certificates for the log and the metrics: validity end, subject, fingerprint.
#include "tls/certificate_facts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "tls/certificates.hpp"
#include "tls/ossl.hpp"

namespace corvex::tls {

// With a whole chain in `pem`, only the first certificate counts, even if a later one expires
// sooner.
Result<std::int64_t> certificateNotAfter(std::string_view pem) {
  auto certs = parseCertificates(pem);
  if (!certs) return certs.error();
  if (certs->empty()) return Error{"no certificate"};
  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certs->front().get()), &end) != 1) {
    return Error{lastOpenSslError()};
  }
  // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the local
  // time zone.
  return static_cast<std::int64_t>(timegm(&end));
}

std::string subjectText(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own buffer without a terminating zero, so the text is copied by
  // length before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string commonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int index = -1;
  // Each search starts behind the previous hit and gives a negative value at the end, so `index`
  // keeps the last one: with common names at entries 1 and 3 it ends as 3.
  for (int next = -1; (next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) >= 0;)
    index = next;
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer, which has to be freed once copied; a negative length means
  // that the conversion failed.
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

namespace {

// Copying by length keeps embedded zero bytes, so a name containing one is not cut short into a
// different name that might match.
std::string asn1Text(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

// Hashes the encoded key with its algorithm identifier, not the whole certificate, so a renewed
// certificate with the same key keeps its digest. Empty on failure.
std::string publicKeySha256(const X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

PeerIdentity peerIdentity(const X509* cert) {
  PeerIdentity identity;
  identity.commonName = commonName(cert);
  identity.keySha256 = publicKeySha256(cert);
  // Null when the extension is absent or cannot be decoded; the peer then has just its common name
  // and key digest.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return identity;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Other kinds of alternative name, such as IP addresses and e-mail addresses, are passed over.
    if (name->type == GEN_DNS) identity.dnsNames.push_back(asn1Text(name->d.dNSName));
    if (name->type == GEN_URI) {
      identity.uris.push_back(asn1Text(name->d.uniformResourceIdentifier));
    }
  }
  GENERAL_NAMES_free(names);
  return identity;
}

// Covers the whole certificate, so it changes on renewal even when the key stays. The 32 bytes
// give 64 digits and 31 colons, 95 characters; empty on failure.
std::string sha256Fingerprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace corvex::tls
