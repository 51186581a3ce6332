// Running the tunnels: the service that owns the workers, the tunnel tasks,
// the signals and what the run has to say at its end.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "core/failure.hpp"
#include "report/messages.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/worker_pool.hpp"

namespace corvex::tunnel {

/// The process-id line of --show-pid.
std::string pidLine(int pid, bool mono);

/// The tunnels of one run. The signals are registered when it is made, so a
/// signal that arrives while the tunnels start waits until run() looks.
/// Everything the run knows about itself lives here, not in globals.
class Service {
 public:
  explicit Service(const report::Reporter& reporter, std::size_t workers = defaultWorkerCount(),
                   TlsSetup tls = tlsSetup());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Starts one task per tunnel, each on its own copy of the record, spread
  /// over the workers. Returns at once.
  void start(const std::vector<config::Tunnel>& tunnels);

  /// Waits for the end of the run: an interrupt, termination or quit signal
  /// (nothing is returned), or a failure of a tunnel task that ends the
  /// process (returned for the mode to report). Listeners and relays are
  /// left as they are: the end of the process ends them.
  MaybeFailure run();

  /// The tunnels whose listener has not failed.
  std::int32_t activeTunnels() const { return runtime_->activeTunnels.load(); }

 private:
  void waitForSignal();
  void finish(MaybeFailure failure);

  report::Reporter reporter_;
  // The main thread's loop: signals and the tasks' reports come here.
  asio::io_context main_{1};
  asio::signal_set signals_{main_};
  MaybeFailure failure_;
  bool finished_ = false;
  // Declared last, so the workers and the tasks they hold go first.
  WorkerPool workers_;
  std::shared_ptr<TunnelRuntime> runtime_;
};

}  // namespace corvex::tunnel
