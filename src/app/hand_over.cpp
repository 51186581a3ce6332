// What a run is handed at start, and how it starts a copy of itself.
#include "app/hand_over.hpp"

#include "app/config_reload.hpp"
#include "app/launch.hpp"
#include "app/ticket_key_handover.hpp"
#include "config/json_encode.hpp"
#include "platform/append_file.hpp"

namespace corvex::app {

namespace {

// The same command line, the program found again: a replaced binary is what
// the copy runs.
tunnel::UpgradeCommandSource sameCommandLine(const Options& options) {
  return [options](const config::Config&) -> Result<tunnel::UpgradeCommand> {
    auto program = programPath(options.program);
    if (!program) return program.error();
    return tunnel::UpgradeCommand{*program, options.commandLine, nullptr, {}, {}};
  };
}

tunnel::UpgradeCommandSource freshHandOverFile(const Options& options, std::string configFile) {
  return [options, configFile](const config::Config& config) -> Result<tunnel::UpgradeCommand> {
    auto program = programPath(options.program);
    if (!program) return program.error();
    auto owner = platform::GetUserIds(config.User, config.Group);
    if (!owner) return owner.error();
    // The running configuration already holds every file's text and pass
    // phrase, so the copy needs no console; its ticket keys go apart, in
    // memory, as the launch hands them.
    const LaunchPlan plan{*owner, config::encodeConfig(config, " "), encodeTicketKeys(config)};
    std::vector<platform::PassedDescriptor> passed;
    if (!plan.ticketKeys.empty()) {
      auto keys = handTicketKeys(plan.ticketKeys);
      if (!keys) return keys.error();
      passed.push_back(*keys);
    }
    const platform::TempFile file = writeHandOverFile(plan);
    if (file.error) {
      if (!file.path.empty()) (void)platform::DeleteTempFiles(file.path);
      for (const platform::PassedDescriptor& descriptor : passed) platform::closeFd(descriptor.fd);
      return *file.error;
    }
    std::string path = file.path;
    // The copy reloads from the file this run reloads from, as the launch
    // told this run.
    std::vector<std::string> environment;
    if (!configFile.empty()) {
      environment.push_back(std::string(kConfigFileVariable) + "=" + configFile);
    }
    return tunnel::UpgradeCommand{*program,
                                  childArguments(*program, path, options.mono, options.showPid),
                                  [path] { (void)platform::DeleteTempFiles(path); },
                                  std::move(passed), std::move(environment)};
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

tunnel::UpgradeCommandSource upgradeCommand(const Options& options, const std::string& configFile) {
  return options.daemon ? freshHandOverFile(options, configFile) : sameCommandLine(options);
}

}  // namespace corvex::app
