// The tunnel under load: its configuration and the corvex process, ended by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::bench {

/// One plain tunnel from 127.0.0.1:`listenPort` to 127.0.0.1:`backendPort`.
std::string plainTunnelConfig(int listenPort, int backendPort);

/// A private directory under the temporary directory, removed with its
/// files when it goes.
class ScratchDir {
 public:
  static Result<ScratchDir> create();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  Status write(const std::string& name, const std::string& content) const;

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// corvex --foreground --mono --config <file>, or any other proxy's command
/// line, with both output streams in a log file. The destructor ends a
/// process that is still running.
class TunnelProcess {
 public:
  static Result<TunnelProcess> start(const std::string& binary, const std::string& configPath,
                                     const std::string& logPath);
  /// Runs `argv` (its first word looked up in PATH when it has no slash);
  /// `name` labels the process in errors.
  static Result<TunnelProcess> spawn(const std::string& name, std::vector<std::string> argv,
                                     const std::string& logPath);
  TunnelProcess(TunnelProcess&& other) noexcept
      : pid_(other.pid_), name_(std::move(other.name_)), logPath_(std::move(other.logPath_)) {
    other.pid_ = -1;
  }
  TunnelProcess& operator=(TunnelProcess&&) = delete;
  ~TunnelProcess();

  pid_t pid() const { return pid_; }
  /// Waits until 127.0.0.1:`port` accepts, failing early with the log when
  /// the process ends first.
  Status waitListening(int port, std::chrono::milliseconds limit);
  /// SIGTERM, then SIGKILL when it has not ended within `grace`; the exit
  /// status, or 128 + the signal that ended it.
  Result<int> stop(std::chrono::milliseconds grace);
  /// Waits at most `limit` for the process to end by itself, then stops it.
  Result<int> wait(std::chrono::milliseconds limit);
  std::string log() const;

 private:
  TunnelProcess(pid_t pid, std::string name, std::string logPath)
      : pid_(pid), name_(std::move(name)), logPath_(std::move(logPath)) {}
  /// The status once the process has ended; nothing while it runs.
  std::optional<int> reap(bool block);

  pid_t pid_;
  std::string name_;
  std::string logPath_;
};

}  // namespace corvex::bench
