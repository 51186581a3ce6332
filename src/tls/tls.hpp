// The tls layer: its public headers, listed for the build.
#pragma once

#include "tls/certificate_choice.hpp"
#include "tls/certificates.hpp"
#include "tls/client_context.hpp"
#include "tls/custom.hpp"
#include "tls/key_pair.hpp"
#include "tls/legacy_pem.hpp"
#include "tls/load_files.hpp"
#include "tls/ossl.hpp"
#include "tls/passphrase.hpp"
#include "tls/pem.hpp"
#include "tls/server_context.hpp"
#include "tls/verify.hpp"
