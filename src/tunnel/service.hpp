// Running the tunnels: the service that owns the workers, the tunnel tasks,
// the signals and what the run has to say about itself.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "core/failure.hpp"
#include "core/notice.hpp"
#include "observe/exposition.hpp"
#include "observe/http_request.hpp"
#include "observe/log_writer.hpp"
#include "platform/inherited_sockets.hpp"
#include "platform/service_notify.hpp"
#include "transport/worker_pool.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/reload_plan.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/tunnel_seat.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/upgrade.hpp"

namespace corvex::tunnel {

/// How long the end of a drain waits for the relays it stopped to end.
inline constexpr std::chrono::seconds kStopGrace{2};

/// What the drain at the end of a run did.
struct DrainResult {
  bool started = false;
  bool timedOut = false;
  std::int64_t relaysClosed = 0;  // relays still live when the time ran out
};

/// Where warnings find the connection log, when one is kept: moved to a new
/// file by a reload that names one.
using LogTarget = std::atomic<observe::LogWriter*>;

/// The tunnels of one run. The signals are registered when it is made, so a
/// signal that arrives while the tunnels start waits until run() looks.
/// Everything the run knows about itself lives here, not in globals: the
/// tunnels and their live relays, the last reload and the drain.
class Service {
 public:
  explicit Service(Notices notices, std::size_t workers = transport::defaultWorkerCount(),
                   TlsSetup tls = tlsSetup());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Writes connection events to `log` (kept by the caller for the whole
  /// run) and reopens it on the user signal 1, for log rotation. Called
  /// before start().
  void keepLog(observe::LogWriter& log);
  /// Serves the metrics on `address` once the tunnels start (empty: not
  /// until a reload names one); `build` names the version and build number.
  /// Called before start().
  void serveMetricsOn(std::string address, observe::ProcessFacts build);

  /// Gives the listen sides, and the metrics endpoint, the sockets handed
  /// over at start that are bound where they listen. Those none takes are
  /// closed with a warning once every tunnel has settled. Called before
  /// start().
  void adoptSockets(std::vector<platform::InheritedSocket> sockets);
  /// Tells the service manager of the run's state through `notifier`:
  /// ready once every tunnel has settled, reloading on a hang-up signal,
  /// stopping at the end, and a new main process after an upgrade.
  void notifyThrough(platform::ServiceNotifier notifier);
  /// Runs `started` on the service's thread, in place of telling the
  /// service manager, once every tunnel has settled: its listener is open
  /// or it has given up.
  void onStarted(std::function<void()> started);
  /// Lets the user signal 2 upgrade in place: start the new copy `command`
  /// makes from the running configuration (as the last reload left it) with
  /// every open listener (those of the tunnels running then, and the metrics
  /// endpoint); once it serves, tell the service
  /// manager it is the main process, close the listeners (leaving their
  /// socket files to the copy) and end after a drain, bounded by the drain
  /// time when there is one. A copy that fails leaves this process serving,
  /// with a warning that says why.
  void allowUpgrade(UpgradeCommandSource command);

  /// Starts one task per tunnel, each on its own copy of the record, spread
  /// over the workers. Returns at once.
  void start(const std::vector<config::Tunnel>& tunnels);
  /// The same for the configuration's tunnels; its top-level settings are
  /// what a reload compares the file's with.
  void start(const config::Config& config);

  /// A hang-up signal reads the configuration from `source` from now on
  /// and applies it (see reload()); `logTarget`, when given, follows the
  /// log a reload opens. Called before run().
  void reloadFrom(ConfigSource source, LogTarget* logTarget = nullptr);

  /// Every tunnel's counts, and whether its listener is open.
  std::vector<observe::TunnelTotals> metricsTotals() const;

  /// Serves signals until the run ends, and returns a failure of a tunnel
  /// task for the mode to report, or nothing for a normal end. A hang-up
  /// signal reloads (see reload()), unless an upgrade's copy is starting
  /// (refused with a warning) or a drain runs; the user signal 2 upgrades,
  /// unless the run or the tunnels a reload opened are still starting, a
  /// drain runs or an upgrade already does (refused with a warning). Both
  /// tell the service manager. The quit signal ends the run at once;
  /// so do the interrupt and termination signals, unless `drainTimeout` is
  /// above zero: then every listener closes, and the run ends when the last
  /// relay has ended, when the time is over (the relays left are then
  /// stopped, each ending with "shutdown", and the run ends once they have,
  /// within kStopGrace), or at a second such signal. Listeners and relays
  /// left are ended by the end of the process; their socket files are
  /// removed before this returns.
  MaybeFailure run(std::chrono::seconds drainTimeout = std::chrono::seconds(0));

  /// Reads the configuration again (from the source given, else the
  /// running tunnels with their certificate files read again) and applies
  /// it: a tunnel whose listener stays gets its new settings for the
  /// clients accepted from now on, while live relays finish with the old
  /// ones; a new listener opens; a listener no longer wanted stops
  /// accepting and its relays finish (stopped after the drain time, when
  /// one is set); a new log or metrics address is opened. When anything a
  /// start would refuse is found, nothing changes (ticket keys included). Runs on the thread that
  /// runs the service.
  void reload();

  /// The tunnels whose listener has not failed.
  std::int32_t activeTunnels() const { return runtime_->activeTunnels.load(); }
  /// The live relays of the tunnel at `index` in configuration order.
  std::int64_t liveRelays(std::size_t index) const {
    return seats_.at(index)->current()->relays->live();
  }
  /// The outcome of the last reload, one entry per TLS tunnel looked at.
  const std::vector<TunnelReload>& lastReload() const { return lastReload_; }
  const DrainResult& drain() const { return drain_; }
  /// True once an upgrade's copy serves and this process drains.
  bool handedOver() const { return handedOver_; }

 private:
  void reportKeyReload(TunnelState& tunnel);
  void waitForSignal();
  void onSignal(int number);
  void beginDrain();
  void tunnelSettled();
  void allSettled();
  void startUpgrade();
  void upgradeEnded(UpgradeOutcome outcome);
  void handOver();
  void onHangUp();
  void notify(std::string_view message) const;
  void stopRelays();
  void checkDrained();
  void relayOrTaskEnded();
  std::int64_t totalLiveRelays() const;
  void finish(MaybeFailure failure);
  void startMetrics();
  void serveMetricsWith(asio::ip::tcp::acceptor acceptor);
  void stopMetrics();
  std::shared_ptr<TunnelSeat> newSeat(const config::Tunnel& tunnel);
  void openSeat(const std::shared_ptr<TunnelSeat>& seat, TunnelStart start);
  config::Config runningConfig() const;
  void forgetEndedSeats();
  struct PreparedStep;
  bool applyPlan(const ReloadPlan& plan, const ReadAgain& read);
  std::optional<PreparedStep> prepareStep(const PlannedTunnel& planned, bool newLog,
                                          const config::Config& wanted);
  bool prepareSwap(PreparedStep& step, const config::Tunnel& record);
  bool prepareOpen(PreparedStep& step, const config::Tunnel& record);
  void applySteps(std::vector<PreparedStep>& steps, const ReadAgain& read);
  void noteReloaded(const TunnelSeat& seat);
  void warnHeld(const TunnelSeat& seat, const std::vector<Notice>& found,
                std::optional<TunnelReload> failed);
  void applyTopLevel(const ReloadPlan& plan, const config::Config& wanted,
                     std::unique_ptr<observe::LogWriter> log);
  void applyMetrics(const config::Config& wanted);
  void retire(std::shared_ptr<TunnelSeat> seat);
  void reloadFailed();
  std::string metricsText() const;
  std::vector<std::string> notListening() const;

  Notices notices_;
  // The main thread's loop: signals and the tasks' reports come here.
  asio::io_context main_{1};
  asio::signal_set signals_{main_};
  asio::steady_timer drainTimer_{main_};
  std::chrono::seconds drainTimeout_{0};
  // Read by the workers, to tell the main loop about ends only while it
  // waits for the last one.
  std::atomic<bool> draining_{false};
  std::atomic<std::int32_t> runningTasks_{0};
  std::size_t nextWorker_ = 0;
  // The tunnels served, in configuration order. Changed by a reload on the
  // main thread, under the lock, while a scrape reads it on a worker.
  std::vector<std::shared_ptr<TunnelSeat>> seats_;
  mutable std::mutex seatsLock_;
  // Tunnels a reload removed, until their relays have ended.
  std::vector<std::shared_ptr<TunnelSeat>> retired_;
  // The top-level settings in force; the tunnels are the seats'.
  config::Config settings_;
  std::optional<ConfigSource> source_;
  LogTarget* logTarget_ = nullptr;
  // Logs a reload opened: kept for the run, as relays may still write to a
  // log after the next reload moved on.
  std::vector<std::unique_ptr<observe::LogWriter>> ownedLogs_;
  bool logSignal_ = false;
  // Counts the tunnels of the start only: those a reload opens later do not
  // hold up the word that the run is ready.
  std::atomic<std::int32_t> unsettledTunnels_{0};
  bool settled_ = false;
  std::function<void()> started_;
  platform::ServiceNotifier notifier_;
  UpgradeCommandSource upgradeCommand_;
  Upgrade upgrade_{main_};
  bool handedOver_ = false;
  std::vector<TunnelReload> lastReload_;
  DrainResult drain_;
  MaybeFailure failure_;
  bool finished_ = false;
  observe::LogWriter* log_ = nullptr;
  std::string metricsAddress_;
  observe::ProcessFacts processFacts_;
  observe::Routes metricsRoutes_;
  std::unique_ptr<asio::ip::tcp::acceptor> metricsAcceptor_;
  // Closed endpoints, kept for the run: their loops may still refer to them.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> closedMetrics_;
  // Declared last, so the workers and the tasks they hold go first.
  transport::WorkerPool workers_;
  std::shared_ptr<TunnelRuntime> runtime_;
};

}  // namespace corvex::tunnel
