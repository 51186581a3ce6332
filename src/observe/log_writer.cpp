// The connection log's writer: a bounded queue in front of one thread that appends to the file.
#include "observe/log_writer.hpp"

#include <chrono>

#include "observe/log_line.hpp"
#include "platform/append_file.hpp"
#include "platform/stdio.hpp"

namespace corvex::observe {

namespace {

// How long the writer gathers lines before it writes them.
constexpr std::chrono::milliseconds kGatherTime{20};

}  // namespace

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& path, std::size_t capacity) {
  auto fd = platform::openForAppend(path);
  if (!fd) return fd.error();
  return std::unique_ptr<LogWriter>(new LogWriter(path, *fd, capacity));
}

LogWriter::LogWriter(std::string path, int fd, std::size_t capacity)
    : path_(std::move(path)), capacity_(capacity), fd_(fd), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  platform::closeFd(fd_);
}

void LogWriter::write(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++droppedPending_;
      ++droppedTotal_;
      return;
    }
    queue_.push_back(std::move(line));
    // The writer waits for the first line of a batch, or for half a queue
    // while it gathers; other lines need not wake it.
    if (queue_.size() != 1 && queue_.size() != capacity_ / 2) return;
  }
  wake_.notify_one();
}

void LogWriter::writeNow(const std::string& line) {
  const std::lock_guard lock(mutex_);
  std::string batch;
  for (const std::string& queued : queue_) batch += queued;
  queue_.clear();
  platform::writeFd(fd_, batch + line);
}

void LogWriter::reopen() {
  {
    const std::lock_guard lock(mutex_);
    reopenAsked_ = true;
  }
  wake_.notify_one();
}

std::uint64_t LogWriter::droppedTotal() const {
  const std::lock_guard lock(mutex_);
  return droppedTotal_;
}

void LogWriter::reopenNow() {
  auto fd = platform::openForAppend(path_);
  if (!fd) return;  // keep writing where we did; the next reopen tries again
  platform::closeFd(fd_);
  fd_ = *fd;
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || reopenAsked_ || !queue_.empty(); });
    wake_.wait_for(lock, kGatherTime,
                   [this] { return stopping_ || reopenAsked_ || queue_.size() >= capacity_ / 2; });
    if (reopenAsked_) {
      reopenAsked_ = false;
      reopenNow();
    }
    std::string batch;
    for (const std::string& line : queue_) batch += line;
    queue_.clear();
    const std::uint64_t dropped = droppedPending_;
    droppedPending_ = 0;
    const bool stop = stopping_;
    // The descriptor only changes on this thread, and writeNow takes the
    // lock, so writing outside it is safe from both.
    lock.unlock();
    if (dropped > 0) batch += droppedLine(Clock::now(), dropped);
    if (!batch.empty()) platform::writeFd(fd_, batch);
    lock.lock();
    if (stop && queue_.empty()) return;
  }
}

}  // namespace corvex::observe
