// Upgrade in place, as the running process sees it.
#include "tunnel/upgrade.hpp"

#include <asio/read.hpp>

#include "platform/append_file.hpp"
#include "platform/descriptors.hpp"
#include "platform/hand_over_spawn.hpp"
#include "platform/listen_fds.hpp"

namespace corvex::tunnel {

namespace {

// A copy that closed its pipe is ending; its status is looked for this
// often, this many times.
constexpr std::chrono::milliseconds kReapInterval{10};
constexpr int kReapTries = 300;

void closeAll(const std::vector<ListenerCopy>& listeners, const UpgradeCommand& command) {
  for (const ListenerCopy& listener : listeners) platform::closeFd(listener.fd);
  for (const platform::PassedDescriptor& passed : command.passed) platform::closeFd(passed.fd);
}

}  // namespace

Status Upgrade::start(UpgradeCommand command, std::vector<ListenerCopy> listeners,
                      std::function<void(UpgradeOutcome)> done) {
  auto pipe = platform::makePipe();
  if (!pipe) {
    closeAll(listeners, command);
    if (command.discard) command.discard();
    return pipe.error();
  }
  const auto [readEnd, writeEnd] = *pipe;
  platform::HandOver handOver{command.program, command.args, {}, {}, true};
  std::vector<std::string> names;
  std::vector<int> ownedFiles;
  for (const ListenerCopy& listener : listeners) {
    if (listener.ownsFile) {
      ownedFiles.push_back(platform::kFirstListenFd + static_cast<int>(names.size()));
    }
    handOver.descriptors.push_back(listener.fd);
    names.push_back(listener.name);
  }
  handOver.environment = platform::listenEnvironment(names);
  handOver.environment.push_back(std::string(platform::kOwnedFilesVariable) + "=" +
                                 platform::descriptorListText(ownedFiles));
  const int readyFd = platform::kFirstListenFd + static_cast<int>(listeners.size());
  handOver.descriptors.push_back(writeEnd);
  handOver.environment.push_back(std::string(platform::kReadyFdVariable) + "=" +
                                 std::to_string(readyFd));
  handOver.environment.insert(handOver.environment.end(), command.environment.begin(),
                              command.environment.end());
  for (const platform::PassedDescriptor& passed : command.passed) {
    const int number = platform::kFirstListenFd + static_cast<int>(handOver.descriptors.size());
    handOver.descriptors.push_back(passed.fd);
    handOver.environment.push_back(passed.variable + "=" + std::to_string(number));
  }
  auto pid = platform::spawnHandingOver(handOver);
  closeAll(listeners, command);
  platform::closeFd(writeEnd);
  if (!pid) {
    platform::closeFd(readEnd);
    if (command.discard) command.discard();
    return pid.error();
  }
  std::error_code ec;
  pipe_.assign(readEnd, ec);
  if (ec) platform::closeFd(readEnd);
  command_ = std::move(command);
  done_ = std::move(done);
  pid_ = *pid;
  running_ = true;
  concluded_ = false;
  received_.clear();
  timer_.expires_after(kUpgradeReadyTimeout);
  timer_.async_wait([this](const std::error_code& error) {
    if (error || concluded_) return;
    platform::killChild(pid_);
    conclude(platform::ReadyReport{false, "it did not say it serves within " +
                                              std::to_string(kUpgradeReadyTimeout.count()) +
                                              " seconds, and was killed"});
  });
  if (ec) {
    conclude(std::nullopt);
  } else {
    readMore();
  }
  return std::nullopt;
}

void Upgrade::readMore() {
  pipe_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& ec, std::size_t n) {
    if (concluded_) return;
    received_.append(buffer_.data(), n);
    if (auto report = platform::parseReadyReport(received_)) {
      conclude(std::move(*report));
    } else if (ec) {
      conclude(std::nullopt);  // the pipe ended without a word
    } else {
      readMore();
    }
  });
}

void Upgrade::conclude(std::optional<platform::ReadyReport> report) {
  concluded_ = true;
  timer_.cancel();
  std::error_code ignored;
  pipe_.close(ignored);
  if (report && report->ready) {
    this->report({true, pid_, {}});
    return;
  }
  reapThenReport(report ? report->reason : std::string(), kReapTries);
}

// The copy has given up, or ends: its exit status completes the reason.
void Upgrade::reapThenReport(std::string reason, int triesLeft) {
  const std::optional<int> status = platform::reapIfEnded(pid_);
  if (!status && triesLeft > 0) {
    timer_.expires_after(kReapInterval);
    timer_.async_wait(
        [this, reason = std::move(reason), triesLeft](const std::error_code&) mutable {
          reapThenReport(std::move(reason), triesLeft - 1);
        });
    return;
  }
  std::string text = "new process " + std::to_string(pid_);
  text += status ? " ended with status " + std::to_string(*status) : " did not end";
  if (!reason.empty()) text += ": " + reason;
  if (command_.discard) command_.discard();
  report({false, pid_, std::move(text)});
}

void Upgrade::report(UpgradeOutcome outcome) {
  running_ = false;
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(outcome));
}

}  // namespace corvex::tunnel
