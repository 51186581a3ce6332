// A self-signed certificate that every test of one binary may share, and
// OpenSSL contexts that present it.
#include "support/shared_tls.hpp"

#include <stdexcept>

namespace corvex::test {

namespace {

// The factory owns the directory the files live in, so both live as long.
struct SharedCertificate {
  CertFactory factory;
  CertFiles files = factory.makeSelfSigned("server", "localhost", {});
};

}  // namespace

const CertFiles& sharedSelfSigned() {
  static const SharedCertificate shared;
  return shared.files;
}

std::shared_ptr<SSL_CTX> sharedSelfSignedContext(const SSL_METHOD* method,
                                                 bool presentsCertificate) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(method), &SSL_CTX_free);
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  if (presentsCertificate) {
    const CertFiles& cert = sharedSelfSigned();
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), cert.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the shared test certificate does not load");
    }
  }
  return ctx;
}

}  // namespace corvex::test
