// The modes and their order; the only place that decides what an error means.
#include "app/modes.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/hand_over.hpp"
#include "app/launch.hpp"
#include "config/loader.hpp"
#include "core/exit_status.hpp"
#include "observe/log_line.hpp"
#include "observe/log_writer.hpp"
#include "platform/append_file.hpp"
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
// whose console is gone still leaves a trace.
Reporter reporterWithLog(const Reporter& reporter, observe::LogWriter* log) {
  if (log == nullptr) return reporter;
  return reporter.withTap(std::make_shared<const report::MessageTap>(
      [log](std::string_view label, std::string_view text, bool fatal) {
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
                      const config::Config& config, const Reporter& reporter) {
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
  service.allowUpgrade(upgradeCommand(options, config));
}

// Runs the configuration's tunnels until a termination signal; the process
// ends here, with status 0, or with the status of a failure the service
// returns.
[[noreturn]] void runDaemon(const config::Config& config, const Options& options,
                            Inheritance& inherited, const Reporter& reporter) {
  const bool showPid = options.showPid;
  if (showPid) {
    platform::writeStdout(present::pidLine(static_cast<int>(::getpid()), reporter.mono()));
  }
  // Never destroyed: the process ends with the workers still running.
  std::unique_ptr<observe::LogWriter> log = openLog(config, reporter);
  const Reporter tunnelsReporter = reporterWithLog(reporter, log.get());
  tunnel::Service service(tunnelsReporter.notices());
  if (log) service.keepLog(*log);
  prepareHandOvers(service, inherited, options, config, tunnelsReporter);
  if (config.Metrics) {
    service.serveMetricsOn(*config.Metrics, {std::string(present::versionNumber()),
                                             std::to_string(present::buildNumber())});
  }
  static const std::vector<config::Tunnel> kNoTunnels;
  service.start(config.Tunnels ? *config.Tunnels : kNoTunnels);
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

// The log's path as the child needs it: relative paths are read from the
// configuration file's directory, like certificate paths. Checked here, so
// that a launch never hands over a log the child cannot open.
MaybeFailure prepareLog(config::Config& config, const std::string& configPath) {
  if (!config.Log) return std::nullopt;
  const std::string written = *config.Log;
  auto absolute = platform::absolutePath(tls::resolveCertPath(written, configPath));
  if (!absolute)
    return Failure(kExitSettings, "Failed to open log file: %s.", {written}, absolute.error());
  auto fd = platform::openForAppend(*absolute);
  if (!fd) return Failure(kExitSettings, "Failed to open log file: %s.", {written}, fd.error());
  platform::closeFd(*fd);
  config.Log = *absolute;
  return std::nullopt;
}

// The child started by the launch: it reads the hand-over file, removes it and
// runs the tunnels until a termination signal.
void runDaemonChild(const Options& options, config::LoadedConfig& loaded, Inheritance& inherited,
                    const Reporter& reporter) {
  prepareDaemonChild(options, reporter);
  if (MaybeFailure failed = receiveTicketKeys(loaded.config, loaded.configPath)) {
    reporter.abort(*failed);
  }
  runDaemon(loaded.config, options, inherited, reporter);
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
  if (options.foreground) runDaemon(loaded.config, options, inherited, reporter);
  launchChild(plan, options, reporter);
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
