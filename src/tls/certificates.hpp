// X.509 certificates and private keys read from PEM texts.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tls/ossl.hpp"
#include "tls/pem.hpp"

namespace corvex::tls {

/// Every CERTIFICATE block of `pem`, in order. Fails when there is none or
/// when one of them is not a valid X.509 certificate.
Result<std::vector<X509Ptr>> parseCertificates(std::string_view pem);

/// True when `pem` holds at least one CERTIFICATE block that decodes as an
/// X.509 certificate; blocks that do not are passed over.
bool holdsCertificate(std::string_view pem);

/// The private key of a block in PKCS #1 (RSA), PKCS #8 or SEC 1 (EC) form.
/// Fails when the block's type does not name a private key or when its bytes
/// are none of the three forms.
Result<PKeyPtr> parsePrivateKey(const PemBlock& block);

}  // namespace corvex::tls
