// A TLS context ready for sessions, with what each session made from it
// needs on top.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/notice.hpp"

namespace corvex::transport {

/// Shared by every session made from it; a session keeps its own reference
/// to `ctx`, so replacing the context leaves live sessions as they are.
struct TlsContext {
  std::shared_ptr<SSL_CTX> ctx;
  /// Settings each new session needs on top of the context (server name,
  /// host check, data for the verification hooks); may be empty.
  std::function<Status(SSL* session)> prepare;
  /// The reason a failed handshake gives instead of OpenSSL's own text (for
  /// example a verification hook's error); may be empty or give nothing.
  std::function<Status(SSL* session)> failureReason;
  /// Warnings of the context's one build that are due again every time a
  /// connection uses it, as if each connection had built its own.
  std::vector<Notice> warnings{};
};

}  // namespace corvex::transport
