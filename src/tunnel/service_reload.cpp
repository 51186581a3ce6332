// The service's reload: the configuration read again, planned against the
// running one, prepared in full, then applied on the service's own thread.
#include <asio/post.hpp>
#include <csignal>

#include "core/format.hpp"
#include "tunnel/live_relays.hpp"
#include "tunnel/service.hpp"

namespace corvex::tunnel {

namespace {

bool hasTls(const TunnelState& state) { return state.usesTls(); }

const std::vector<config::Tunnel>& tunnelsOf(const config::Config& config) {
  static const std::vector<config::Tunnel> kNone;
  return config.Tunnels ? *config.Tunnels : kNone;
}

const std::vector<Notice>& problemsOf(const ReadAgain& read, std::size_t wanted) {
  static const std::vector<Notice> kNone;
  return wanted < read.problems.size() ? read.problems[wanted] : kNone;
}

}  // namespace

config::Config Service::runningConfig() const {
  config::Config running = settings_;
  running.Tunnels.emplace();
  for (const auto& seat : seats_) running.Tunnels->push_back(seat->current()->tunnel);
  return running;
}

// What one planned tunnel needs before anything is applied.
struct Service::PreparedStep {
  PlannedTunnel planned;
  std::shared_ptr<TunnelState> fresh;  // new settings, for a Swap, an Open or a new log
  std::optional<TunnelReload> failed;  // a Swap held because its contexts failed
};

// A tunnel whose task is over (its listener failed) is no longer running: a
// reload that still lists it opens it again.
void Service::forgetEndedSeats() {
  // Copies: a scrape may read the list until it is replaced under the lock.
  std::vector<std::shared_ptr<TunnelSeat>> live;
  for (const auto& seat : seats_) {
    if (seat->ended.load()) {
      retire(seat);
    } else {
      live.push_back(seat);
    }
  }
  const std::lock_guard lock(seatsLock_);
  seats_ = std::move(live);
}

void Service::reload() {
  lastReload_.clear();
  // Removed tunnels whose relays have all ended are gone for good.
  std::erase_if(retired_, [](const std::shared_ptr<TunnelSeat>& seat) {
    return seat->ended.load() && seat->current()->relays->live() == 0;
  });
  forgetEndedSeats();
  const config::Config running = runningConfig();
  std::optional<ReadAgain> read;
  if (source_) {
    read = source_->read(running);
  } else {
    std::vector<bool> listening;
    for (const auto& seat : seats_) {
      listening.push_back(seat->listening.load());
      // In place: settings with the same keys share the store.
      if (seat->listening.load()) reportKeyReload(*seat->current());
    }
    read = rereadCertificates(running, listening);
  }
  if (!read) {
    reloadFailed();
    return;
  }
  if (!applyPlan(planReload(running, read->config, read->usable), *read)) reloadFailed();
}

void Service::reloadFailed() {
  if (source_) {
    notices_.warn("Failed to reload configuration file %s; nothing changed.", {source_->path});
  }
}

bool Service::applyPlan(const ReloadPlan& plan, const ReadAgain& read) {
  // A new log first: the new settings write to it.
  std::unique_ptr<observe::LogWriter> newLog;
  if (plan.logChanged && read.config.Log) {
    auto opened = observe::LogWriter::open(*read.config.Log);
    if (!opened) {
      notices_.warn(opened.error(), "Failed to open log file: %s.", {*read.config.Log});
      return false;
    }
    newLog = std::move(*opened);
  }
  observe::LogWriter* const logForNew = plan.logChanged ? newLog.get() : log_;
  // Everything is built before anything changes, so that settings a start
  // would refuse change nothing.
  std::vector<PreparedStep> steps;
  for (const PlannedTunnel& planned : plan.tunnels) {
    std::optional<PreparedStep> step = prepareStep(planned, plan.logChanged, read.config);
    if (!step) return false;
    if (step->fresh) step->fresh->log = logForNew;
    steps.push_back(std::move(*step));
  }
  applyTopLevel(plan, read.config, std::move(newLog));
  applySteps(steps, read);
  return true;
}

// Nothing when the step holds settings a start would refuse.
std::optional<Service::PreparedStep> Service::prepareStep(const PlannedTunnel& planned, bool newLog,
                                                          const config::Config& wanted) {
  PreparedStep step{planned, nullptr, std::nullopt};
  // A kept tunnel with a new log takes new settings of the same record.
  const bool relog = planned.step == TunnelStep::Keep && newLog;
  if (planned.step == TunnelStep::Swap || relog) {
    if (!prepareSwap(step, tunnelsOf(wanted)[*planned.wanted])) return std::nullopt;
  } else if (planned.step == TunnelStep::Open) {
    if (!prepareOpen(step, tunnelsOf(wanted)[*planned.wanted])) return std::nullopt;
  }
  return step;
}

// New settings on a running listener; contexts that cannot be built hold
// the tunnel as it runs.
bool Service::prepareSwap(PreparedStep& step, const config::Tunnel& record) {
  const std::shared_ptr<TunnelState> old = seats_[*step.planned.running]->current();
  // The counts go on under the same name, the key store with the same keys.
  auto metrics = old->name == record.Name() ? old->metrics : nullptr;
  auto keys =
      old->tunnel.Listen.TicketKeyList == record.Listen.TicketKeyList ? old->ticketKeys : nullptr;
  step.fresh = std::make_shared<TunnelState>(record, notices_, old->relays, workers_.size(),
                                             std::move(metrics), std::move(keys));
  TunnelReload built = buildReloadedContexts(*step.fresh, runtime_->tls);
  if (built.invalid) {
    notices_.handAll(built.problems);
    notices_.warn(built.error, "Invalid settings of tunnel %s.", {built.name});
    return false;
  }
  if (!built.reloaded) {
    step.planned.step = TunnelStep::Hold;
    step.fresh = nullptr;
    step.failed = std::move(built);
  }
  return true;
}

// A new listener's settings, prepared as a start does; a listen side that
// cannot work skips the tunnel.
bool Service::prepareOpen(PreparedStep& step, const config::Tunnel& record) {
  auto relays = std::make_shared<RelayCount>(
      relayLimit(record), [this] { relayOrTaskEnded(); }, workers_.size());
  step.fresh = std::make_shared<TunnelState>(record, notices_, std::move(relays), workers_.size());
  std::optional<ListenFailure> failed = prepareTunnel(*step.fresh, runtime_->tls);
  if (!failed) {
    step.fresh->showCertificates(record);
    return true;
  }
  if (const auto* fatal = std::get_if<Failure>(&*failed)) {
    notices_.hand(Notice{fatal->format, fatal->args, fatal->error});
    return false;
  }
  notices_.warn(std::get<Error>(*failed), "Failed to start tunnel: %s.", {step.fresh->name});
  step.planned.step = TunnelStep::Skip;
  step.fresh = nullptr;
  return true;
}

void Service::applySteps(std::vector<PreparedStep>& steps, const ReadAgain& read) {
  std::vector<std::shared_ptr<TunnelSeat>> next;
  std::vector<std::shared_ptr<TunnelSeat>> opened;
  std::int64_t kept = 0, changed = 0, added = 0, removed = 0;
  for (PreparedStep& step : steps) {
    const PlannedTunnel& planned = step.planned;
    std::shared_ptr<TunnelSeat> seat = planned.running ? seats_[*planned.running] : nullptr;
    switch (planned.step) {
      case TunnelStep::Keep:
      case TunnelStep::Swap:
        ++(planned.step == TunnelStep::Keep ? kept : changed);
        if (step.fresh) seat->replace(step.fresh);
        noteReloaded(*seat);
        next.push_back(std::move(seat));
        break;
      case TunnelStep::Hold:
        ++kept;
        warnHeld(*seat, problemsOf(read, *planned.wanted), std::move(step.failed));
        next.push_back(std::move(seat));
        break;
      case TunnelStep::Open:
        ++added;
        opened.push_back(std::make_shared<TunnelSeat>(step.fresh));
        next.push_back(opened.back());
        break;
      case TunnelStep::Skip:
        notices_.handAll(problemsOf(read, *planned.wanted));
        notices_.warn("Failed to start tunnel: %s.",
                      {tunnelsOf(read.config)[*planned.wanted].Name()});
        break;
      case TunnelStep::Drain:
        ++removed;
        seat->listener.requestClose();
        retire(std::move(seat));
        break;
    }
  }
  {
    const std::lock_guard lock(seatsLock_);
    seats_ = std::move(next);
  }
  for (const auto& seat : opened) openSeat(seat, TunnelStart{true, false});
  if (source_) {
    notices_.success(
        "Reloaded configuration file %s: %d tunnels kept, %d changed, %d opened, %d closed.",
        {source_->path, kept, changed, added, removed});
  }
}

// As the certificate reload always has: every listening TLS tunnel kept
// or changed says that its files were read again.
void Service::noteReloaded(const TunnelSeat& seat) {
  const std::shared_ptr<TunnelState> state = seat.current();
  if (!seat.listening.load() || !hasTls(*state)) return;
  notices_.success("Reloaded certificates of tunnel %s.", {state->name});
  lastReload_.push_back({state->name, true, {}, std::nullopt, false});
  // Read with the file; without one, reportKeyReload has said how it went.
  if (source_ && state->ticketKeys) {
    notices_.success("Reloaded ticket keys of tunnel %s.", {state->name});
  }
}

void Service::warnHeld(const TunnelSeat& seat, const std::vector<Notice>& found,
                       std::optional<TunnelReload> failed) {
  const std::string name = seat.current()->name;
  TunnelReload outcome = failed ? std::move(*failed) : TunnelReload{name, false, {}, {}, false};
  outcome.problems.insert(outcome.problems.begin(), found.begin(), found.end());
  notices_.handAll(outcome.problems);
  notices_.warn(outcome.error, std::string(kCertificatesKept), {name});
  outcome.name = name;
  lastReload_.push_back(std::move(outcome));
}

void Service::applyTopLevel(const ReloadPlan& plan, const config::Config& wanted,
                            std::unique_ptr<observe::LogWriter> log) {
  if (plan.accountChanged) {
    notices_.warn("User and group cannot change while running; tunnels keep running as %s.",
                  {settings_.User});
  }
  if (plan.logChanged) {
    log_ = log.get();
    if (log) ownedLogs_.push_back(std::move(log));
    if (logTarget_ != nullptr) logTarget_->store(log_);
    settings_.Log = wanted.Log;
    if (log_ != nullptr && !logSignal_) {
      std::error_code ignored;
      signals_.add(SIGUSR1, ignored);
      logSignal_ = true;
    }
  }
  if (plan.metricsChanged) applyMetrics(wanted);
  settings_.DrainTimeout = wanted.DrainTimeout;
  drainTimeout_ = std::chrono::seconds(wanted.DrainTimeout.value_or(0));
}

// The new address is bound before the old one closes; when it cannot be,
// the endpoint stays where it is.
void Service::applyMetrics(const config::Config& wanted) {
  if (!wanted.Metrics) {
    stopMetrics();
    metricsAddress_.clear();
    settings_.Metrics.reset();
    return;
  }
  auto acceptor = openListener(workers_.context(0).get_executor(), *wanted.Metrics);
  if (!acceptor) {
    notices_.warn(acceptor.error(), "Failed to start metrics endpoint: %s.", {*wanted.Metrics});
    return;
  }
  stopMetrics();
  metricsAddress_ = *wanted.Metrics;
  settings_.Metrics = wanted.Metrics;
  serveMetricsWith(std::move(*acceptor));
}

void Service::stopMetrics() {
  if (!metricsAcceptor_) return;
  asio::ip::tcp::acceptor* acceptor = metricsAcceptor_.get();
  // At once: an upgrade asked for next hands the copy no closing endpoint.
  runtime_->openListeners.remove(acceptor);
  closedMetrics_.push_back(std::move(metricsAcceptor_));
  asio::post(workers_.context(0), [acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  });
}

// A removed tunnel's relays finish; with a drain time, those left when it
// is over are stopped.
void Service::retire(std::shared_ptr<TunnelSeat> seat) {
  if (drainTimeout_.count() > 0) {
    const std::shared_ptr<RelayCount> relays = seat->current()->relays;
    const std::string name = seat->current()->name;
    auto timer = std::make_shared<asio::steady_timer>(main_, drainTimeout_);
    timer->async_wait([this, timer, relays, name](const std::error_code& ec) {
      if (ec || relays->live() == 0) return;
      notices_.warn("Drain time of tunnel %s is over: %d relays closed.", {name, relays->live()});
      for (std::size_t i = 0; i < workers_.size(); ++i) {
        asio::post(workers_.context(i), [group = static_cast<const void*>(relays.get())] {
          LiveRelays::here().stopGroup(group);
        });
      }
    });
  }
  retired_.push_back(std::move(seat));
}

}  // namespace corvex::tunnel
