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
  // Tasks fail the run from their workers; the first failure is the one
  // reported.
  runtime_->fail = [this](Failure failure) {
    asio::post(main_,
               [this, failure = std::move(failure)]() mutable { finish(std::move(failure)); });
  };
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

void Service::start(const std::vector<config::Tunnel>& tunnels) {
  // Best effort: the limit as it stands still serves, only fewer clients.
  (void)platform::raiseDescriptorLimit();
  runtime_->activeTunnels = static_cast<std::int32_t>(tunnels.size());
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
  auto relays = std::make_shared<RelayCount>(relayLimit(tunnel), [this] { relayOrTaskEnded(); });
  auto state = std::make_shared<TunnelState>(tunnel, notices_, std::move(relays), workers_.size());
  state->log = log_;
  state->showCertificates(tunnel);
  return std::make_shared<TunnelSeat>(std::move(state));
}

// Tunnels go round the workers in the order they are opened.
void Service::openSeat(const std::shared_ptr<TunnelSeat>& seat, TunnelStart start) {
  runningTasks_.fetch_add(1);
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

void Service::waitForSignal() {
  signals_.async_wait([this](const std::error_code& ec, int number) {
    if (!ec) onSignal(number);
  });
}

void Service::onSignal(int number) {
  if (number == SIGUSR1) {
    if (log_ != nullptr) log_->reopen();
  } else if (number == SIGHUP) {
    // A drain closes every listener: none is to open again.
    if (!draining_.load()) reload();
  } else if (number == SIGQUIT || drainTimeout_.count() <= 0 || draining_.load()) {
    finish(std::nullopt);
    return;
  } else {
    beginDrain();
  }
  waitForSignal();
}

void Service::beginDrain() {
  draining_ = true;
  drain_.started = true;
  for (const auto& seat : seats_) seat->listener.requestClose();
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
  auto acceptor = openListener(context.get_executor(), metricsAddress_);
  if (!acceptor) {
    notices_.warn(acceptor.error(), "Failed to start metrics endpoint: %s.", {metricsAddress_});
    return;
  }
  serveMetricsWith(std::move(*acceptor));
}

void Service::serveMetricsWith(asio::ip::tcp::acceptor acceptor) {
  asio::io_context& context = workers_.context(0);
  metricsAcceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(acceptor));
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
