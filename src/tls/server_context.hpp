// The listen side's TLS context: server certificates, the client-certificate
// policy, the client CA pool, the exact-certificate hook and custom settings.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/notice.hpp"
#include "tls/ossl.hpp"
#include "tls/resumption.hpp"

namespace corvex::tls {

enum class ClientAuthPolicy { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

/// The policy a `client-auth` value selects: "no", "request", "any",
/// "optional" or "required" after lower-casing (not trimmed); anything else
/// is None.
ClientAuthPolicy clientAuthPolicy(std::string_view clientAuth);

/// What building a listen side's context gives.
struct ServerContext {
  std::shared_ptr<SSL_CTX> ctx;  // null when `invalidCustom` or `unusable` is set
  std::vector<Notice> warnings;  // in the order found, to be written once
  Status invalidCustom;          // the `custom` string's error: the listen side is invalid
  Status unusable;               // no certificate could be loaded, or OpenSSL failed
};

/// Builds the context of a TLS listener once per tunnel; every accepted
/// client shares it. A `certs` entry that cannot be built adds the warning
/// "Failed to load server certificate: %s." and is skipped. Its sessions
/// resume as `resumption` says.
ServerContext buildServerContext(const config::TCPListen& listen,
                                 const SessionResumption& resumption = {});

}  // namespace corvex::tls
