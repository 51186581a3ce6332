// Running the tunnels: process-id line, signals, one task per tunnel.
#include "tunnel/service.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include "core/exit_status.hpp"
#include "core/format.hpp"
#include "platform/stdio.hpp"
#include "tunnel/listener.hpp"

namespace corvex::tunnel {

std::atomic<std::int32_t> activeTunnels{0};

std::string pidLine(int pid, bool mono) {
  if (mono) return formatText("\nCorvex PID: %d\n", {pid});
  return formatText("\n\33[38;5;27;1mCorvex PID: \33[0m\33[38;5;13m%d\33[0m\n", {pid});
}

void startTunnels(const std::vector<config::Tunnel>& tunnels, WorkerPool& workers,
                  const report::Reporter& reporter, const TlsSetup& tls) {
  activeTunnels = static_cast<std::int32_t>(tunnels.size());
  auto runtime = std::make_shared<TunnelRuntime>(TunnelRuntime{workers, reporter, tls});
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(workers.context(i), initTunnel(tunnels[i], runtime), asio::detached);
  }
}

void runDaemon(const config::Config& config, bool showPid, const report::Reporter& reporter) {
  if (showPid) platform::writeStdout(pidLine(static_cast<int>(::getpid()), reporter.mono()));

  // Registered before any tunnel starts, so an early signal waits in the
  // set until the wait below begins.
  asio::io_context signalContext(1);
  asio::signal_set signals(signalContext);
  std::error_code ignored;
  signals.add(SIGINT, ignored);
  signals.add(SIGTERM, ignored);
  signals.add(SIGQUIT, ignored);

  WorkerPool workers;
  static const std::vector<config::Tunnel> kNoTunnels;
  startTunnels(config.Tunnels ? *config.Tunnels : kNoTunnels, workers, reporter);
  reporter.success("Start successfully.");

  signals.async_wait([](const std::error_code&, int) {
    // Listeners and connections end with the process.
    platform::writeStdout("\n");
    platform::exitNow(kExitOk);
  });
  try {
    signalContext.run();
  } catch (...) {
    // Nothing throws here; should it, the process still ends normally.
  }
  platform::exitNow(kExitOk);
}

}  // namespace corvex::tunnel
