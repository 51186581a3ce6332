// Running the tunnels: process-id line, signals, one task per tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "report/messages.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/worker_pool.hpp"

namespace corvex::tunnel {

/// The tunnels whose listener has not failed. Set once before the tunnel
/// tasks start and only ever counted down; the task that takes it from 1 to
/// 0 ends the process with status 4.
extern std::atomic<std::int32_t> activeTunnels;

/// The process-id line of --show-pid.
std::string pidLine(int pid, bool mono);

/// Sets activeTunnels and starts one task per tunnel, each on its own copy
/// of the record, spread over the workers. Returns at once; the tunnels run
/// until the workers stop.
void startTunnels(const std::vector<config::Tunnel>& tunnels, WorkerPool& workers,
                  const report::Reporter& reporter, const TlsSetup& tls = tlsSetup());

/// Runs the configuration's tunnels until the interrupt, termination or quit
/// signal, then writes a line feed to the standard output and ends the
/// process with status 0. Never returns.
[[noreturn]] void runDaemon(const config::Config& config, bool showPid,
                            const report::Reporter& reporter);

}  // namespace corvex::tunnel
