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
  logSignal_ = true;
}

void Service::reloadFrom(ConfigSource source, LogTarget* logTarget) {
  source_ = std::move(source);
  logTarget_ = logTarget;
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
  unsettledTunnels_ = static_cast<std::int32_t>(tunnels.size());
  if (tunnels.empty()) asio::post(main_, [this] { allSettled(); });
  for (const config::Tunnel& tunnel : tunnels) seats_.push_back(newSeat(tunnel));
  if (!metricsAddress_.empty()) startMetrics();
  for (const auto& seat : seats_) openSeat(seat, TunnelStart{});
}

void Service::start(const config::Config& config) {
  settings_ = config;
  settings_.Tunnels.reset();
  static const std::vector<config::Tunnel> kNoTunnels;
  start(config.Tunnels ? *config.Tunnels : kNoTunnels);
}

std::shared_ptr<TunnelSeat> Service::newSeat(const config::Tunnel& tunnel) {
  auto relays = std::make_shared<RelayCount>(
      relayLimit(tunnel), [this] { relayOrTaskEnded(); }, workers_.size());
  auto state = std::make_shared<TunnelState>(tunnel, notices_, std::move(relays), workers_.size());
  state->log = log_;
  state->showCertificates(tunnel);
  return std::make_shared<TunnelSeat>(std::move(state));
}

// Tunnels go round the workers in the order they are opened.
void Service::openSeat(const std::shared_ptr<TunnelSeat>& seat, TunnelStart start) {
  runningTasks_.fetch_add(1);
  // The start's tunnels are counted at once, before the first can settle.
  if (!start.counted) unsettledTunnels_.fetch_add(1);
  asio::co_spawn(workers_.context(nextWorker_++), initTunnel(seat, runtime_, start),
                 asio::detached);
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

// Without a file to read, keys and certificates reload apart: a bad key
// file keeps the old keys while new certificates still apply, and the
// other way round.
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

// Called on any worker, once per tunnel task.
void Service::tunnelSettled() {
  if (unsettledTunnels_.fetch_sub(1) == 1) asio::post(main_, [this] { allSettled(); });
}

// Once for the start; a reload's tunnels settling later change nothing here.
void Service::allSettled() {
  if (settled_) return;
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
  // The copy is to serve them on the sockets handed over, not bind them
  // beside this process.
  if (unsettledTunnels_.load() > 0) {
    notices_.warn("Failed to upgrade: tunnels a reload opened are still starting.");
    return;
  }
  notify(platform::kNotifyReloading);
  auto command = upgradeCommand_(runningConfig());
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
  stopMetrics();
  beginDrain();
}

// A drain closes every listener: none is to open again. During an upgrade
// the copy is starting on the listeners as they are: a reload waits for
// its outcome.
void Service::onHangUp() {
  if (draining_.load()) return;
  if (upgrade_.running()) {
    notices_.warn("Failed to reload: an upgrade is running; nothing changed.");
    return;
  }
  notify(platform::kNotifyReloading);
  reload();
  notify(platform::kNotifyReady);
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
    onHangUp();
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
  for (const auto& seat : seats_) seat->listener.requestClose();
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
  for (const auto* seats : {&seats_, &retired_}) {
    for (const auto& seat : *seats) live += seat->current()->relays->live();
  }
  return live;
}

std::vector<observe::TunnelTotals> Service::metricsTotals() const {
  std::vector<observe::TunnelTotals> totals;
  const std::lock_guard lock(seatsLock_);
  for (const auto& seat : seats_) {
    totals.push_back(seat->current()->metrics->totals());
    totals.back().listening = seat->listening.load();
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
  const std::lock_guard lock(seatsLock_);
  for (const auto& seat : seats_) {
    if (!seat->listening.load()) names.push_back(seat->current()->name);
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
  serveMetricsWith(std::move(*acceptor));
}

void Service::serveMetricsWith(asio::ip::tcp::acceptor acceptor) {
  asio::io_context& context = workers_.context(0);
  metricsAcceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(acceptor));
  runtime_->openListeners.add(metricsAcceptor_.get(), metricsAcceptor_->native_handle(), "metrics");
  // Set once: a closed endpoint's loop may still read them.
  if (!metricsRoutes_.metrics) {
    metricsRoutes_.metrics = [this] { return metricsText(); };
    metricsRoutes_.notListening = [this] { return notListening(); };
    metricsRoutes_.draining = [this] { return draining_.load(); };
  }
  asio::co_spawn(context, serveMetrics(*metricsAcceptor_, metricsRoutes_), asio::detached);
}

void Service::finish(MaybeFailure failure) {
  if (finished_) return;
  finished_ = true;
  failure_ = std::move(failure);
}

}  // namespace corvex::tunnel
