// The modes and their order; the only place that decides what an error means.
#include "app/modes.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/config_reload.hpp"
#include "app/hand_over.hpp"
#include "app/launch.hpp"
#include "app/log_path.hpp"
#include "config/loader.hpp"
#include "core/exit_status.hpp"
#include "observe/log_line.hpp"
#include "observe/log_writer.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/service_notify.hpp"
#include "platform/stdio.hpp"
#include "present/build_info.hpp"
#include "present/show_config.hpp"
#include "present/usage.hpp"
#include "report/messages.hpp"
#include "tls/load_files.hpp"
#include "tls/ticket_key_load.hpp"
#include "tunnel/service.hpp"
#include "tunnel/settings_check.hpp"

namespace corvex::app {

namespace {

using report::Reporter;

void runDisplay(const Options& options, const config::LoadedConfig& loaded,
                const Reporter& reporter) {
  if (MaybeFailure failed =
          present::showConfig(loaded.configPath, options.passphrase, reporter.mono())) {
    reporter.abort(*failed);
  }
}

// The connection log, opened by the process that runs the tunnels.
std::unique_ptr<observe::LogWriter> openLog(const config::Config& config,
                                            const Reporter& reporter) {
  if (!config.Log) return nullptr;
  auto log = observe::LogWriter::open(*config.Log);
  if (!log)
    reporter.abort(log.error(), kExitSettings, "Failed to open log file: %s.", {*config.Log});
  return std::move(*log);
}

// Every warning and abort also goes to the log, so that a background run
// whose console is gone still leaves a trace; to the log a reload opened,
// once it has.
Reporter reporterWithLog(const Reporter& reporter, const tunnel::LogTarget& target) {
  return reporter.withTap(std::make_shared<const report::MessageTap>(
      [&target](std::string_view label, std::string_view text, bool fatal) {
        observe::LogWriter* log = target.load();
        if (log == nullptr) return;
        std::string line = observe::messageLine(observe::Clock::now(), label, text);
        if (fatal) {
          log->writeNow(line);  // the process ends right after
        } else {
          log->write(std::move(line));
        }
      }));
}

// The service manager, the sockets handed over and the upgrade, for the
// process that runs the tunnels.
void prepareHandOvers(tunnel::Service& service, Inheritance& inherited, const Options& options,
                      const std::string& configFile, const Reporter& reporter) {
  if (inherited.sockets.problem) {
    reporter.warn(*inherited.sockets.problem, "Ignored the handed-over sockets.");
  }
  service.adoptSockets(std::move(inherited.sockets.sockets));
  auto notifier = platform::ServiceNotifier::fromEnvironment();
  if (notifier) {
    service.notifyThrough(std::move(*notifier));
  } else {
    reporter.warn(notifier.error(), "Failed to notify service manager.");
  }
  // A copy started by an upgrade tells the process it replaces, which then
  // tells the service manager.
  if (auto ready = inherited.ready) service.onStarted([ready] { ready->ready(); });
  service.allowUpgrade(upgradeCommand(options, configFile));
}

// Runs the configuration's tunnels until a termination signal; the process
// ends here, with status 0, or with the status of a failure the service
// returns. A hang-up signal reads `configFile` again, when there is one.
[[noreturn]] void runDaemon(const config::Config& config, const Options& options,
                            Inheritance& inherited, const Reporter& reporter,
                            const std::string& configFile) {
  const bool showPid = options.showPid;
  if (showPid) {
    platform::writeStdout(present::pidLine(static_cast<int>(::getpid()), reporter.mono()));
  }
  // Never destroyed: the process ends with the workers still running.
  std::unique_ptr<observe::LogWriter> log = openLog(config, reporter);
  static tunnel::LogTarget logTarget;
  logTarget = log.get();
  const Reporter tunnelsReporter = reporterWithLog(reporter, logTarget);
  tunnel::Service service(tunnelsReporter.notices());
  if (log) service.keepLog(*log);
  prepareHandOvers(service, inherited, options, configFile, tunnelsReporter);
  if (!configFile.empty()) {
    service.reloadFrom(configFileSource(configFile, tunnelsReporter.notices()), &logTarget);
  }
  // Also without an address: a reload may bind one.
  service.serveMetricsOn(
      config.Metrics.value_or(std::string()),
      {std::string(present::versionNumber()), std::to_string(present::buildNumber())});
  service.start(config);
  reporter.success("Start successfully.");
  const std::chrono::seconds drainTimeout(config.DrainTimeout.value_or(0));
  if (MaybeFailure failed = service.run(drainTimeout)) tunnelsReporter.abort(*failed);
  platform::writeStdout("\n");
  // What is queued reaches the file; the writer itself stays, because the
  // workers may still write while the process ends.
  if (log) log->writeNow();
  // Listeners and connections end with the process.
  platform::exitNow(kExitOk);
}

// The file a reload reads: the --config file, or the file found by default,
// made absolute; "" when it cannot be.
std::string reloadPath(const std::string& configPath) {
  auto absolute = platform::absolutePath(configPath);
  return absolute ? *absolute : std::string();
}

// The child started by the launch: it reads the hand-over file, removes it and
// runs the tunnels until a termination signal. A reload reads the file the
// launcher was started with; a file given by hand is read again itself,
// unless it was a temporary one, removed by now.
void runDaemonChild(const Options& options, config::LoadedConfig& loaded, Inheritance& inherited,
                    const Reporter& reporter) {
  prepareDaemonChild(options, reporter);
  if (MaybeFailure failed = receiveTicketKeys(loaded.config, loaded.configPath)) {
    reporter.abort(*failed);
  }
  std::string configFile =
      platform::takeEnvironment(std::string(kConfigFileVariable)).value_or(std::string());
  if (configFile.empty()) {
    configFile = reloadPath(options.config);
    if (!configFile.empty() && !platform::statPath(configFile)) configFile.clear();
  }
  runDaemon(loaded.config, options, inherited, reporter, configFile);
}

// The foreground and launch modes share every check, so that a launch never
// hands over a configuration the foreground mode would refuse.
void runForegroundOrLaunch(const Options& options, config::LoadedConfig& loaded,
                           Inheritance& inherited, const Reporter& reporter) {
  if (MaybeFailure failed = tunnel::checkTunnelSettings(loaded.config)) reporter.abort(*failed);
  if (MaybeFailure failed = tls::loadFiles(loaded.config, loaded.configPath, reporter.notices())) {
    reporter.abort(*failed);
  }
  if (MaybeFailure failed = tls::loadTicketKeys(loaded.config, loaded.configPath)) {
    reporter.abort(*failed);
  }
  if (MaybeFailure failed = prepareLog(loaded.config, loaded.configPath)) reporter.abort(*failed);
  const LaunchPlan plan = prepareLaunch(loaded.config, reporter);
  const std::string configFile = reloadPath(loaded.configPath);
  if (options.foreground) runDaemon(loaded.config, options, inherited, reporter, configFile);
  launchChild(plan, options, reporter, configFile);
}

void runMode(const Options& options, Inheritance& inherited, const Reporter& reporter) {
  if (options.version) return;
  if (options.help) {
    present::showUsage(options.program);
    return;
  }
  Checked<config::LoadedConfig> loaded =
      config::readConfig(options.config, options.program, reporter.notices());
  if (!loaded) reporter.abort(loaded.error());
  if (options.showcfg) {
    runDisplay(options, *loaded, reporter);
  } else if (options.daemon) {
    runDaemonChild(options, *loaded, inherited, reporter);
  } else {
    runForegroundOrLaunch(options, *loaded, inherited, reporter);
  }
}

}  // namespace

Options startUp(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parseOptions(args);
  if (const auto* stop = std::get_if<ParseStop>(&parsed)) {
    platform::writeStderr(stop->text);
    platform::exitNow(stop->status);
  }
  Options& options = std::get<Options>(parsed);
  if (modesConflict(options)) Reporter(options.mono).abort(kExitMisuse, kModesConflictMessage);
  options.commandLine = args;
  return options;
}

int runMain(const Options& options) {
  Inheritance inherited = takeInheritance();
  const Reporter reporter = tellingAborts(Reporter(options.mono), inherited.ready);
  if (!options.daemon) present::showVersion(options.mono, present::buildNumber());
  platform::writeStdout("\n");
  runMode(options, inherited, reporter);
  platform::writeStdout("\n");
  return kExitOk;
}

}  // namespace corvex::app
