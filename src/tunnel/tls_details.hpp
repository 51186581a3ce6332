// What a finished TLS handshake agreed on, for the connection log.
#pragma once

#include <openssl/ssl.h>

#include "observe/log_line.hpp"

namespace corvex::tunnel {

/// The version, cipher suite, server name, ALPN protocol, resumption and
/// peer certificate of an established session.
observe::TlsDetails tlsDetails(SSL* ssl);

}  // namespace corvex::tunnel
