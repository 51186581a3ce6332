// What a run is handed at start, and how it starts a copy of itself.
#include "app/hand_over.hpp"

#include "app/launch.hpp"
#include "config/json_encode.hpp"

namespace corvex::app {

namespace {

// The same command line, the program found again: a replaced binary is what
// the copy runs.
tunnel::UpgradeCommandSource sameCommandLine(const Options& options) {
  return [options]() -> Result<tunnel::UpgradeCommand> {
    auto program = programPath(options.program);
    if (!program) return program.error();
    return tunnel::UpgradeCommand{*program, options.commandLine, nullptr};
  };
}

tunnel::UpgradeCommandSource freshHandOverFile(const Options& options,
                                               const config::Config& config) {
  return [options, &config]() -> Result<tunnel::UpgradeCommand> {
    auto program = programPath(options.program);
    if (!program) return program.error();
    auto owner = platform::GetUserIds(config.User, config.Group);
    if (!owner) return owner.error();
    // The running configuration already holds every file's text and pass
    // phrase, so the copy needs no console.
    const platform::TempFile file =
        writeHandOverFile(LaunchPlan{*owner, config::encodeConfig(config, " "), {}});
    if (file.error) {
      if (!file.path.empty()) (void)platform::DeleteTempFiles(file.path);
      return *file.error;
    }
    std::string path = file.path;
    return tunnel::UpgradeCommand{*program,
                                  childArguments(*program, path, options.mono, options.showPid),
                                  [path] { (void)platform::DeleteTempFiles(path); }};
  };
}

}  // namespace

Inheritance takeInheritance() {
  return Inheritance{platform::takeInheritedSockets(), platform::ReadyChannel::take()};
}

report::Reporter tellingAborts(const report::Reporter& reporter,
                               const std::shared_ptr<platform::ReadyChannel>& ready) {
  if (!ready) return reporter;
  return reporter.withTap(std::make_shared<const report::MessageTap>(
      [ready](std::string_view, std::string_view text, bool fatal) {
        if (fatal) ready->failed(text);
      }));
}

tunnel::UpgradeCommandSource upgradeCommand(const Options& options, const config::Config& config) {
  return options.daemon ? freshHandOverFile(options, config) : sameCommandLine(options);
}

}  // namespace corvex::app
