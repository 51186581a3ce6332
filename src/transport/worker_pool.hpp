// The worker threads: one io_context each, no thread per connection.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "transport/pipe_pool.hpp"

namespace corvex::transport {

/// One worker per CPU the process may use (its affinity mask and cgroup
/// quota), at least 1: more workers than CPUs would only take turns.
std::size_t defaultWorkerCount();

/// Worker threads, each running its own io_context with its own pipe pool.
/// Everything a connection does happens on one worker, so the data path
/// needs no lock.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count = defaultWorkerCount());
  /// Stops the workers; pending tasks are destroyed with their sockets.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return contexts_.size(); }
  /// The worker `index` modulo the number of workers.
  asio::io_context& context(std::size_t index) { return *contexts_[index % contexts_.size()]; }
  /// Stops every worker and waits for its thread; safe to call twice.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // Pools are declared first so that they outlive the contexts, whose
  // pending relays give their pipes back when they are destroyed.
  std::vector<std::unique_ptr<PipePool>> pipes_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace corvex::transport
