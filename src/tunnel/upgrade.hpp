// Upgrade in place, as the running process sees it: start a new copy of the
// program with every listening socket, wait for its word, and say how it
// went.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "platform/ready_report.hpp"
#include "platform/spawn.hpp"
#include "tunnel/open_listeners.hpp"

namespace corvex::tunnel {

/// How long a new copy may take to say it serves; then it is killed.
inline constexpr std::chrono::seconds kUpgradeReadyTimeout{60};

/// How to start the new copy; made by the mode, which alone knows the
/// command line and what it must write for it.
struct UpgradeCommand {
  std::string program;
  std::vector<std::string> args;
  /// Removes what making the command left behind, once the copy has failed.
  std::function<void()> discard;
  /// Further descriptors for the copy, after the pipe, each named by its
  /// variable; closed here once the copy has them.
  std::vector<platform::PassedDescriptor> passed;
  /// Further "NAME=value" entries for the copy's environment.
  std::vector<std::string> environment;
};
/// Makes the command from the configuration running at that moment: a
/// reload may have changed it since the start.
using UpgradeCommandSource = std::function<Result<UpgradeCommand>(const config::Config& running)>;

struct UpgradeOutcome {
  bool ready = false;
  int pid = -1;
  std::string reason;  // why not, when not ready
};

/// One upgrade at a time, run on the service's own loop.
class Upgrade {
 public:
  explicit Upgrade(asio::io_context& context) : pipe_(context), timer_(context) {}
  Upgrade(const Upgrade&) = delete;
  Upgrade& operator=(const Upgrade&) = delete;

  bool running() const { return running_; }

  /// Starts `command` with `listeners` as its descriptors 3, 4, ... (named
  /// by LISTEN_FDS and LISTEN_FDNAMES; those whose socket files this run
  /// would remove listed in CORVEX_OWNED_FDS) and the write end of a pipe after
  /// them (named by CORVEX_READY_FD). The copies in `listeners` are closed
  /// here. `done` is called on the loop once the copy has said it serves,
  /// or has failed, ended or run out of time (it is killed then). Fails when
  /// the copy cannot be started; `done` is not called then.
  Status start(UpgradeCommand command, std::vector<ListenerCopy> listeners,
               std::function<void(UpgradeOutcome)> done);

 private:
  void readMore();
  void conclude(std::optional<platform::ReadyReport> report);
  void reapThenReport(std::string reason, int triesLeft);
  void report(UpgradeOutcome outcome);

  asio::posix::stream_descriptor pipe_;
  asio::steady_timer timer_;
  std::array<char, 512> buffer_{};
  std::string received_;
  UpgradeCommand command_;
  std::function<void(UpgradeOutcome)> done_;
  int pid_ = -1;
  bool running_ = false;
  bool concluded_ = false;
};

}  // namespace corvex::tunnel
