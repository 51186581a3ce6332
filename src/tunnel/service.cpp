// Running the tunnels: the service that owns the workers, the tunnel tasks,
// the signals and what the run has to say at its end.
#include "tunnel/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <csignal>

#include "core/format.hpp"

namespace corvex::tunnel {

std::string pidLine(int pid, bool mono) {
  if (mono) return formatText("\nCorvex PID: %d\n", {pid});
  return formatText("\n\33[38;5;27;1mCorvex PID: \33[0m\33[38;5;13m%d\33[0m\n", {pid});
}

Service::Service(const report::Reporter& reporter, std::size_t workers, TlsSetup tls)
    : reporter_(reporter),
      workers_(workers),
      runtime_(std::make_shared<TunnelRuntime>(workers_, reporter, std::move(tls))) {
  std::error_code ignored;
  signals_.add(SIGINT, ignored);
  signals_.add(SIGTERM, ignored);
  signals_.add(SIGQUIT, ignored);
  // Tasks fail the run from their workers; the first failure is the one
  // reported.
  runtime_->fail = [this](Failure failure) {
    asio::post(main_,
               [this, failure = std::move(failure)]() mutable { finish(std::move(failure)); });
  };
}

void Service::start(const std::vector<config::Tunnel>& tunnels) {
  runtime_->activeTunnels = static_cast<std::int32_t>(tunnels.size());
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(workers_.context(i), initTunnel(tunnels[i], runtime_), asio::detached);
  }
}

MaybeFailure Service::run() {
  waitForSignal();
  while (!finished_) {
    try {
      main_.run_one();
    } catch (...) {
      // Nothing here throws; should it, the run goes on.
    }
  }
  return failure_;
}

void Service::waitForSignal() {
  signals_.async_wait([this](const std::error_code& ec, int) {
    if (!ec) finish(std::nullopt);
  });
}

void Service::finish(MaybeFailure failure) {
  if (finished_) return;
  finished_ = true;
  failure_ = std::move(failure);
}

}  // namespace corvex::tunnel
