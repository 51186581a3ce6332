// The worker threads: one io_context each, no thread per connection.
#include "transport/worker_pool.hpp"

#include <asio/steady_timer.hpp>
#include <csignal>

#include "observe/counters.hpp"
#include "platform/cpu_budget.hpp"

namespace corvex::transport {

namespace {

void runWorker(asio::io_context& context, PipePool& pipes, std::size_t index) {
  PipePool::setCurrent(&pipes);
  observe::bindWorkerSlot(index);
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // Tasks report their own errors; a stray exception must not end the
      // worker and with it every connection it carries.
    }
  }
}

}  // namespace

std::size_t defaultWorkerCount() { return platform::usableCpuCount(); }

WorkerPool::WorkerPool(std::size_t count) {
  // A write to a peer that is gone must fail with EPIPE, not end the
  // process: OpenSSL and splice(2) write without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    pipes_.push_back(std::make_unique<PipePool>());
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context's reactor (its epoll, event and timer
    // descriptors) now rather than on the worker's first connection, so that
    // a connection never needs more descriptors than its own sockets.
    asio::steady_timer reactorNow(*contexts_.back());
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back(runWorker, std::ref(*contexts_[i]), std::ref(*pipes_[i]), i);
  }
}

WorkerPool::~WorkerPool() {
  stop();
  // Destroy the contexts (and the tasks they hold) before the pipe pools.
  contexts_.clear();
}

void WorkerPool::stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace corvex::transport
