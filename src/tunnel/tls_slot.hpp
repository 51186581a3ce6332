// A tunnel side's current TLS context, replaced by a reload while
// connections made from the previous one go on using it.
#pragma once

#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "tunnel/tls_setup.hpp"

namespace corvex::tunnel {

/// The context new connections take, or why there is none.
struct TlsInUse {
  std::shared_ptr<const TlsContext> context;
  Status error;  // set when `context` is null: the reason connections fail
};

/// Read by every new connection on any worker, written by the service. A
/// connection keeps the context it took until it ends, so replacing it
/// never touches a live session.
class TlsSlot {
 public:
  TlsInUse current() const {
    const std::lock_guard lock(mutex_);
    return inUse_;
  }
  void replace(TlsInUse next) {
    const std::lock_guard lock(mutex_);
    inUse_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  TlsInUse inUse_;
};

}  // namespace corvex::tunnel
