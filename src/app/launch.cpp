// Hand-over to the background child: owner, encoding, temporary file, start.
#include "app/launch.hpp"

#include "app/config_reload.hpp"
#include "app/ticket_key_handover.hpp"
#include "config/json_encode.hpp"
#include "core/exit_status.hpp"
#include "platform/append_file.hpp"
#include "platform/command.hpp"
#include "platform/files.hpp"
#include "platform/handed_data.hpp"
#include "platform/spawn.hpp"
#include "platform/temp_file.hpp"
#include "tls/ticket_key_load.hpp"

namespace corvex::app {

namespace {

constexpr std::string_view kDeleteFailed = "Failed to delete temporary configuration file %s.";
constexpr unsigned kTempFileMode = 0600;

void removeTempFile(const std::string& path, const report::Reporter& reporter) {
  if (auto err = platform::DeleteTempFiles(path)) reporter.warn(*err, kDeleteFailed, {path});
}

// The launch's failures after the file exists: the file goes first, then the abort.
[[noreturn]] void abortAfterCleanUp(const std::string& path, const Error& err,
                                    std::string_view message, const report::Reporter& reporter) {
  removeTempFile(path, reporter);
  reporter.abort(err, kExitLaunch, message);
}

}  // namespace

Result<std::string> programPath(const std::string& program) {
  auto found = platform::lookPath(program);
  if (!found) return found;
  return platform::absolutePath(*found);
}

platform::TempFile writeHandOverFile(const LaunchPlan& plan) {
  return platform::CreateTempByData(plan.encoded, kTempFileMode, plan.owner.uid, plan.owner.gid,
                                    "corvex-");
}

// The keys go through a sealed file in memory rather than a pipe: written
// whole before the child starts, whatever their size, and read by the child
// when it is ready, while the launcher (or the process an upgrade replaces)
// has already gone.
Result<platform::PassedDescriptor> handTicketKeys(const std::string& keys) {
  auto fd = platform::sealedMemoryFile(keys, "corvex-ticket-keys");
  if (!fd) return fd.error();
  return platform::PassedDescriptor{*fd, kTicketKeysVariable};
}

MaybeFailure receiveTicketKeys(config::Config& config, const std::string& configPath) {
  constexpr const char* kFailed = "Failed to receive ticket keys.";
  auto fd = platform::takeDescriptorFromEnv(kTicketKeysVariable);
  // A launch hands keys over only for a configuration that names a key
  // file; the variable left in some other environment is no hand-over.
  if (!namesTicketKeyFile(config)) return std::nullopt;
  if (!fd) return Failure(kExitLaunch, kFailed, {}, fd.error());
  if (!*fd) {
    if (MaybeFailure failed = tls::loadTicketKeys(config, configPath)) return failed;
    return std::nullopt;
  }
  auto bytes = platform::readAndClose(**fd);
  if (!bytes) return Failure(kExitLaunch, kFailed, {}, bytes.error());
  if (Status bad = decodeTicketKeys(*bytes, config)) return Failure(kExitLaunch, kFailed, {}, bad);
  return std::nullopt;
}

void prepareDaemonChild(const Options& options, const report::Reporter& reporter) {
  if (options.config.empty()) {
    reporter.abort(kExitMisuse, "The %s option is required.", {"--config"});
  }
  if (auto err = platform::DeleteTempFiles(options.config)) {
    reporter.warn(*err, kDeleteFailed, {options.config});
  }
}

LaunchPlan prepareLaunch(config::Config& config, const report::Reporter& reporter) {
  if (config.User.empty()) {
    auto user = platform::currentUserName();
    if (!user) reporter.abort(user.error(), kExitLaunch, "Failed to get current user.");
    config.User = *user;
  }
  auto ids = platform::GetUserIds(config.User, config.Group);
  if (!ids) {
    reporter.abort(ids.error(), kExitLaunch, "Failed to get user %s information.", {config.User});
  }
  // The encoder works on records that always have a JSON form, so it cannot fail.
  return LaunchPlan{*ids, config::encodeConfig(config, " "), encodeTicketKeys(config)};
}

void launchChild(const LaunchPlan& plan, const Options& options, const report::Reporter& reporter,
                 const std::string& configFile) {
  const auto file = writeHandOverFile(plan);
  if (file.error) {
    if (!file.path.empty()) removeTempFile(file.path, reporter);
    reporter.abort(*file.error, kExitLaunch, "Failed to create temporary file.");
  }
  const auto program = programPath(options.program);
  if (!program) {
    abortAfterCleanUp(file.path, program.error(), "Failed to fetch corvex exectable path.",
                      reporter);
  }
  const auto args = childArguments(*program, file.path, options.mono, options.showPid);
  std::optional<platform::PassedDescriptor> keys;
  if (!plan.ticketKeys.empty()) {
    auto handed = handTicketKeys(plan.ticketKeys);
    if (!handed) {
      abortAfterCleanUp(file.path, handed.error(), "Failed to hand ticket keys to daemon process.",
                        reporter);
    }
    keys = *handed;
  }
  std::vector<std::string> environment;
  if (!configFile.empty()) {
    environment.push_back(std::string(kConfigFileVariable) + "=" + configFile);
  }
  auto child = platform::spawnDetached(*program, args, keys ? &*keys : nullptr, environment);
  if (keys) platform::closeFd(keys->fd);  // the child has its own copy
  if (!child) {
    abortAfterCleanUp(file.path, child.error(), "Failed to start daemon process.", reporter);
  }
}

std::vector<std::string> childArguments(const std::string& programPath,
                                        const std::string& configFile, bool mono, bool showPid) {
  std::vector<std::string> args{programPath, "--daemon", "--config", configFile};
  if (mono) args.emplace_back("--mono");
  if (showPid) args.emplace_back("--show-pid");
  return args;
}

}  // namespace corvex::app
