// The modes and their order; the only place that decides what an error means.
#include "app/modes.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "app/launch.hpp"
#include "config/loader.hpp"
#include "core/exit_status.hpp"
#include "platform/stdio.hpp"
#include "present/build_info.hpp"
#include "present/show_config.hpp"
#include "present/usage.hpp"
#include "report/messages.hpp"
#include "tls/load_files.hpp"
#include "tunnel/service.hpp"

namespace corvex::app {

namespace {

using report::Reporter;

void runDisplay(const Options& options, const config::LoadedConfig& loaded,
                const Reporter& reporter) {
  if (MaybeFailure failed = present::showConfig(loaded.configPath, options.passphrase, reporter)) {
    reporter.abort(*failed);
  }
}

// Runs the configuration's tunnels until a termination signal; the process
// ends here, with status 0, or with the status of a failure the service
// returns.
[[noreturn]] void runDaemon(const config::Config& config, bool showPid, const Reporter& reporter) {
  if (showPid) {
    platform::writeStdout(tunnel::pidLine(static_cast<int>(::getpid()), reporter.mono()));
  }
  tunnel::Service service(reporter);
  static const std::vector<config::Tunnel> kNoTunnels;
  service.start(config.Tunnels ? *config.Tunnels : kNoTunnels);
  reporter.success("Start successfully.");
  const std::chrono::seconds drainTimeout(config.DrainTimeout.value_or(0));
  if (MaybeFailure failed = service.run(drainTimeout)) reporter.abort(*failed);
  platform::writeStdout("\n");
  // Listeners and connections end with the process.
  platform::exitNow(kExitOk);
}

// The child started by the launch: it reads the hand-over file, removes it and
// runs the tunnels until a termination signal.
void runDaemonChild(const Options& options, const config::LoadedConfig& loaded,
                    const Reporter& reporter) {
  prepareDaemonChild(options, reporter);
  runDaemon(loaded.config, options.showPid, reporter);
}

// The foreground and launch modes share every check, so that a launch never
// hands over a configuration the foreground mode would refuse.
void runForegroundOrLaunch(const Options& options, config::LoadedConfig& loaded,
                           const Reporter& reporter) {
  if (MaybeFailure failed = tls::loadFiles(loaded.config, loaded.configPath, reporter)) {
    reporter.abort(*failed);
  }
  const LaunchPlan plan = prepareLaunch(loaded.config, reporter);
  if (options.foreground) runDaemon(loaded.config, options.showPid, reporter);
  launchChild(plan, options, reporter);
}

void runMode(const Options& options, const Reporter& reporter) {
  if (options.version) return;
  if (options.help) {
    present::showUsage(options.program);
    return;
  }
  Checked<config::LoadedConfig> loaded =
      config::readConfig(options.config, options.program, reporter);
  if (!loaded) reporter.abort(loaded.error());
  if (options.showcfg) {
    runDisplay(options, *loaded, reporter);
  } else if (options.daemon) {
    runDaemonChild(options, *loaded, reporter);
  } else {
    runForegroundOrLaunch(options, *loaded, reporter);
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
  const Options& options = std::get<Options>(parsed);
  if (modesConflict(options)) Reporter(options.mono).abort(kExitMisuse, kModesConflictMessage);
  return options;
}

int runMain(const Options& options) {
  const Reporter reporter(options.mono);
  if (!options.daemon) present::showVersion(options.mono, present::buildNumber());
  platform::writeStdout("\n");
  runMode(options, reporter);
  platform::writeStdout("\n");
  return kExitOk;
}

}  // namespace corvex::app
