// What a run is handed at start (listening sockets, and the pipe of the
// process it replaces), and how it starts a copy of itself for an upgrade.
#pragma once

#include <memory>
#include <string>

#include "app/options.hpp"
#include "config/model.hpp"
#include "platform/inherited_sockets.hpp"
#include "platform/ready_channel.hpp"
#include "report/messages.hpp"
#include "tunnel/upgrade.hpp"

namespace corvex::app {

struct Inheritance {
  platform::InheritedSockets sockets;
  /// Set when an upgrade started this process.
  std::shared_ptr<platform::ReadyChannel> ready;
};

/// Takes both from the environment, which keeps neither; called before
/// anything opens a descriptor.
Inheritance takeInheritance();

/// `reporter`, and when an upgrade started this process, every abort also
/// tells the process it was to replace why.
report::Reporter tellingAborts(const report::Reporter& reporter,
                               const std::shared_ptr<platform::ReadyChannel>& ready);

/// How the user signal 2 starts a copy of this run. The foreground mode
/// runs its own command line again, which names the real configuration
/// file. The daemon child, whose file is gone, writes a fresh hand-over file
/// of the configuration running then (a reload's changes included) the way
/// the launch does, and starts the copy on it, telling it `configFile`
/// (when there is one) to reload from.
tunnel::UpgradeCommandSource upgradeCommand(const Options& options, const std::string& configFile);

}  // namespace corvex::app
