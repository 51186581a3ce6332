// The wire layer: formats of bytes on the wire, read and written without
// sockets. Its public headers, listed for the build.
#pragma once

#include "wire/client_hello.hpp"
#include "wire/crc32c.hpp"
#include "wire/handshake_records.hpp"
#include "wire/proxy_header.hpp"
#include "wire/proxy_v1.hpp"
#include "wire/proxy_v2.hpp"
#include "wire/tls_reader.hpp"
