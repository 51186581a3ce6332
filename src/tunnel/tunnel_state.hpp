// What a running tunnel shares, read-only, with its connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/model.hpp"
#include "report/messages.hpp"
#include "tunnel/tls_setup.hpp"

namespace corvex::tunnel {

/// The tunnel task's copy of its record with what every connection derives
/// from it. Written once before the first client is accepted, then only
/// read, so connections share it instead of copying it.
struct TunnelState {
  config::Tunnel tunnel;
  std::string name;            // the display name of every message
  std::string backendAddress;  // the connect side's address text
  std::int64_t dialTimeoutNs = 0;
  std::shared_ptr<const TlsContext> listenTls;   // null for a plain listener
  std::shared_ptr<const TlsContext> connectTls;  // null for a plain dial, or when
  Status connectTlsError;                        // it could not be built: why
  report::Reporter reporter{false};
};

}  // namespace corvex::tunnel
