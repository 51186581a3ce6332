// Running the tunnels: the service that owns the workers, the tunnel tasks,
// the signals and what the run has to say about itself.
#include "tunnel/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <csignal>

#include "core/format.hpp"
#include "platform/append_file.hpp"
#include "platform/descriptors.hpp"
#include "tunnel/live_relays.hpp"
#include "tunnel/metrics_endpoint.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/ticket_key_reload.hpp"

namespace corvex::tunnel {

Service::Service(Notices notices, std::size_t workers, TlsSetup tls)
    : notices_(notices),
      workers_(workers),
      runtime_(std::make_shared<TunnelRuntime>(workers_, std::move(notices), std::move(tls))) {
  std::error_code ignored;
  signals_.add(SIGINT, ignored);
  signals_.add(SIGTERM, ignored);
  signals_.add(SIGQUIT, ignored);
  signals_.add(SIGHUP, ignored);
  signals_.add(SIGUSR2, ignored);
  // Tasks fail the run from their workers; the first failure is the one
  // reported.
  runtime_->fail = [this](Failure failure) {
    asio::post(main_,
               [this, failure = std::move(failure)]() mutable { finish(std::move(failure)); });
  };
  runtime_->tunnelSettled = [this] { tunnelSettled(); };
  runtime_->taskEnded = [this] {
    runningTasks_.fetch_sub(1);
    relayOrTaskEnded();
  };
}

void Service::keepLog(observe::LogWriter& log) {
  log_ = &log;
  std::error_code ignored;
  signals_.add(SIGUSR1, ignored);
}

void Service::serveMetricsOn(std::string address, observe::ProcessFacts build) {
  metricsAddress_ = std::move(address);
  processFacts_ = std::move(build);
  processFacts_.startTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Service::adoptSockets(std::vector<platform::InheritedSocket> sockets) {
  runtime_->handed.adopt(std::move(sockets));
}

void Service::notifyThrough(platform::ServiceNotifier notifier) { notifier_ = std::move(notifier); }

void Service::onStarted(std::function<void()> started) { started_ = std::move(started); }

void Service::allowUpgrade(UpgradeCommandSource command) { upgradeCommand_ = std::move(command); }

void Service::start(const std::vector<config::Tunnel>& tunnels) {
  // Best effort: the limit as it stands still serves, only fewer clients.
  (void)platform::raiseDescriptorLimit();
  runtime_->activeTunnels = static_cast<std::int32_t>(tunnels.size());
  runningTasks_ = static_cast<std::int32_t>(tunnels.size());
  unsettledTunnels_ = static_cast<std::int32_t>(tunnels.size());
  if (tunnels.empty()) asio::post(main_, [this] { allSettled(); });
  for (const config::Tunnel& tunnel : tunnels) {
    auto state = std::make_shared<TunnelState>(
        tunnel, notices_, [this] { relayOrTaskEnded(); }, workers_.size());
    state->log = log_;
    state->showCertificates(tunnel);
    tunnels_.push_back(std::move(state));
  }
  if (!metricsAddress_.empty()) startMetrics();
  for (std::size_t i = 0; i < tunnels_.size(); ++i) {
    asio::co_spawn(workers_.context(i), initTunnel(tunnels_[i], runtime_), asio::detached);
  }
}

MaybeFailure Service::run(std::chrono::seconds drainTimeout) {
  drainTimeout_ = drainTimeout;
  waitForSignal();
  while (!finished_) {
    try {
      main_.run_one();
    } catch (...) {
      // Nothing here throws; should it, the run goes on.
    }
  }
  // The process ends next without closing the listeners left open.
  runtime_->socketFiles.removeAll();
  return failure_;
}

void Service::reload() {
  lastReload_.clear();
  for (std::size_t i = 0; i < tunnels_.size(); ++i) {
    reportKeyReload(*tunnels_[i]);
    std::optional<TunnelReload> outcome = reloadTunnel(*tunnels_[i], i, runtime_->tls);
    if (!outcome) continue;
    if (outcome->reloaded) {
      notices_.success("Reloaded certificates of tunnel %s.", {outcome->name});
    } else {
      notices_.handAll(outcome->problems);
      const char* format = "Failed to reload certificates of tunnel %s; it keeps the current ones.";
      if (outcome->error) {
        notices_.warn(*outcome->error, format, {outcome->name});
      } else {
        notices_.warn(format, {outcome->name});
      }
    }
    lastReload_.push_back(std::move(*outcome));
  }
}

// Keys and certificates reload apart: a bad key file keeps the old keys
// while new certificates still apply, and the other way round.
void Service::reportKeyReload(TunnelState& tunnel) {
  const std::optional<Status> keys = reloadTicketKeys(tunnel);
  if (!keys) return;
  if (*keys) {
    notices_.warn(**keys, "Failed to reload ticket keys of tunnel %s; it keeps the current ones.",
                  {tunnel.name});
  } else {
    notices_.success("Reloaded ticket keys of tunnel %s.", {tunnel.name});
  }
}

// Called on any worker, once per tunnel.
void Service::tunnelSettled() {
  if (unsettledTunnels_.fetch_sub(1) == 1) asio::post(main_, [this] { allSettled(); });
}

void Service::allSettled() {
  settled_ = true;
  runtime_->handed.closeUnused(notices_);
  if (started_) {
    started_();
  } else {
    notify(platform::kNotifyReady);
  }
}

void Service::notify(std::string_view message) const {
  if (Status failed = notifier_.send(message)) {
    notices_.warn(*failed, "Failed to notify service manager.");
  }
}

void Service::startUpgrade() {
  if (!upgradeCommand_) {
    notices_.warn("Failed to upgrade: this run cannot start a copy of itself.");
    return;
  }
  if (!settled_ || draining_.load() || upgrade_.running()) {
    notices_.warn("Failed to upgrade: the run is starting, draining or upgrading already.");
    return;
  }
  notify(platform::kNotifyReloading);
  auto command = upgradeCommand_();
  Status failed = command ? Status() : Status(command.error());
  if (!failed) {
    failed = upgrade_.start(std::move(*command), runtime_->openListeners.copyAll(),
                            [this](UpgradeOutcome outcome) { upgradeEnded(std::move(outcome)); });
  }
  if (failed) {
    notices_.warn(*failed, "Failed to upgrade; this process keeps serving.");
    notify(platform::kNotifyReady);
  }
}

void Service::upgradeEnded(UpgradeOutcome outcome) {
  if (!outcome.ready) {
    notices_.warn(Error{outcome.reason}, "Failed to upgrade; this process keeps serving.");
    notify(platform::kNotifyReady);
    return;
  }
  notices_.success("Upgraded: process %d serves the tunnels now.", {outcome.pid});
  notify(platform::notifyMainProcess(outcome.pid));
  if (draining_.load()) {
    // A drain began meanwhile and goes on; the files are the copy's now.
    runtime_->socketFiles.disownAll();
    return;
  }
  handOver();
}

// The copy listens on the same sockets: closing them here refuses no one.
void Service::handOver() {
  handedOver_ = true;
  runtime_->socketFiles.disownAll();
  closeMetrics();
  beginDrain();
}

void Service::closeMetrics() {
  if (!metricsAcceptor_) return;
  asio::post(workers_.context(0), [this] {
    runtime_->openListeners.remove(metricsAcceptor_.get());
    std::error_code ignored;
    metricsAcceptor_->close(ignored);
  });
}

void Service::waitForSignal() {
  signals_.async_wait([this](const std::error_code& ec, int number) {
    if (!ec) onSignal(number);
  });
}

void Service::onSignal(int number) {
  if (number == SIGUSR1) {
    if (log_ != nullptr) log_->reopen();
  } else if (number == SIGHUP) {
    notify(platform::kNotifyReloading);
    reload();
    notify(platform::kNotifyReady);
  } else if (number == SIGUSR2) {
    startUpgrade();
  } else if (number == SIGQUIT || drainTimeout_.count() <= 0 || draining_.load()) {
    if (!handedOver_) notify(platform::kNotifyStopping);
    finish(std::nullopt);
    return;
  } else {
    notify(platform::kNotifyStopping);
    beginDrain();
  }
  waitForSignal();
}

void Service::beginDrain() {
  draining_ = true;
  drain_.started = true;
  for (const auto& tunnel : tunnels_) tunnel->listener.requestClose();
  // A hand-over's drain without a drain time waits for every relay.
  if (drainTimeout_.count() <= 0) {
    checkDrained();
    return;
  }
  drainTimer_.expires_after(drainTimeout_);
  drainTimer_.async_wait([this](const std::error_code& ec) {
    if (ec) return;
    drain_.timedOut = true;
    drain_.relaysClosed = totalLiveRelays();
    if (drain_.relaysClosed > 0) {
      notices_.warn("Drain time is over: %d relays closed.", {drain_.relaysClosed});
    }
    stopRelays();
  });
  checkDrained();
}

// Stops the relays left, on their workers, so that each writes its log line
// (ended by "shutdown"); the run ends when the last has, or after
// kStopGrace at the most.
static_assert(kStopLinger < kStopGrace, "a stopped relay ends before the run does");
void Service::stopRelays() {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    asio::post(workers_.context(i), [] { LiveRelays::here().stopAll(); });
  }
  drainTimer_.expires_after(kStopGrace);
  drainTimer_.async_wait([this](const std::error_code& ec) {
    if (!ec) finish(std::nullopt);
  });
  checkDrained();
}

// Called on any worker; only a drain needs to know.
void Service::relayOrTaskEnded() {
  if (!draining_.load()) return;
  asio::post(main_, [this] { checkDrained(); });
}

// Drained once no tunnel task can accept any more and no relay is left.
void Service::checkDrained() {
  if (runningTasks_.load() == 0 && totalLiveRelays() == 0) finish(std::nullopt);
}

std::int64_t Service::totalLiveRelays() const {
  std::int64_t live = 0;
  for (const auto& tunnel : tunnels_) live += tunnel->relays.live();
  return live;
}

std::vector<observe::TunnelTotals> Service::metricsTotals() const {
  std::vector<observe::TunnelTotals> totals;
  for (const auto& tunnel : tunnels_) {
    totals.push_back(tunnel->metrics.totals());
    totals.back().listening = tunnel->listening.load();
  }
  return totals;
}

std::string Service::metricsText() const {
  observe::ProcessFacts facts = processFacts_;
  facts.openDescriptors = platform::openDescriptorCount();
  facts.residentBytes = platform::residentMemoryBytes();
  facts.draining = draining_.load();
  if (log_ != nullptr) facts.logDroppedLines = log_->droppedTotal();
  return observe::renderMetrics(metricsTotals(), facts);
}

std::vector<std::string> Service::notListening() const {
  std::vector<std::string> names;
  for (const auto& tunnel : tunnels_) {
    if (!tunnel->listening.load()) names.push_back(tunnel->name);
  }
  return names;
}

// The endpoint runs on the first worker; a scrape only reads counts.
void Service::startMetrics() {
  asio::io_context& context = workers_.context(0);
  auto acceptor = openOrAdoptListener(context.get_executor(), metricsAddress_, runtime_->handed);
  if (!acceptor) {
    notices_.warn(acceptor.error(), "Failed to start metrics endpoint: %s.", {metricsAddress_});
    return;
  }
  metricsAcceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(*acceptor));
  runtime_->openListeners.add(metricsAcceptor_.get(), metricsAcceptor_->native_handle(), "metrics");
  metricsRoutes_.metrics = [this] { return metricsText(); };
  metricsRoutes_.notListening = [this] { return notListening(); };
  metricsRoutes_.draining = [this] { return draining_.load(); };
  asio::co_spawn(context, serveMetrics(*metricsAcceptor_, metricsRoutes_), asio::detached);
}

void Service::finish(MaybeFailure failure) {
  if (finished_) return;
  finished_ = true;
  failure_ = std::move(failure);
}

}  // namespace corvex::tunnel
