// Hand-over to the background child: preparing the configuration, starting the
// child, and the child's own preparation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "config/model.hpp"
#include "core/failure.hpp"
#include "platform/accounts.hpp"
#include "platform/spawn.hpp"
#include "platform/temp_file.hpp"
#include "report/messages.hpp"

namespace corvex::app {

/// What the launch needs once the configuration is complete.
struct LaunchPlan {
  platform::UserIds owner;  // owner of the temporary configuration file
  std::string encoded;      // the whole configuration as JSON
  std::string ticketKeys;   // the tunnels' ticket keys, handed apart; empty without
};

/// The daemon child's checks before it runs the tunnels: a --config value is
/// required (aborts with status 1), and the file it names is removed when it
/// lies in the temporary directory (a failure only warns).
void prepareDaemonChild(const Options& options, const report::Reporter& reporter);

/// The daemon child's ticket keys, put into its configuration: from the
/// descriptor the launch handed over, or, for a child started some other
/// way, read from their files. Fails with status 4.
MaybeFailure receiveTicketKeys(config::Config& config, const std::string& configPath);

/// Fills an empty `User` with the current account's name, resolves the owner's
/// ids and encodes the configuration. Every failure aborts with status 4.
LaunchPlan prepareLaunch(config::Config& config, const report::Reporter& reporter);

/// Writes the temporary configuration file and starts the background child,
/// handing it the ticket keys in memory (never in a file), removing the file
/// again when a later step fails. Failures abort with status 4; on success
/// the file is left for the child. `configFile`, the absolute path of the
/// file the configuration came from (empty: none), is given to the child
/// alone, for its reloads.
void launchChild(const LaunchPlan& plan, const Options& options, const report::Reporter& reporter,
                 const std::string& configFile = {});

/// The program as started, found like a command and made absolute, so that a
/// child is the same executable whatever its working directory.
Result<std::string> programPath(const std::string& program);

/// The hand-over file of `plan` in the temporary directory: mode 0600, owned
/// by the plan's owner.
platform::TempFile writeHandOverFile(const LaunchPlan& plan);

/// `keys` (encoded) in a sealed file in memory, for a child to read from
/// the descriptor the variable names: never on disk.
Result<platform::PassedDescriptor> handTicketKeys(const std::string& keys);

/// The child's argument vector: program, --daemon, --config <file>, then
/// --mono and --show-pid when set.
std::vector<std::string> childArguments(const std::string& programPath,
                                        const std::string& configFile, bool mono, bool showPid);

}  // namespace corvex::app
