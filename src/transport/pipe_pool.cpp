// Pipes for splice(2), lent to relays only while they hold data.
#include "transport/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace corvex::transport {

namespace {

thread_local PipePool* threadPool = nullptr;

void closePipe(int readFd, int writeFd) {
  if (readFd >= 0) ::close(readFd);
  if (writeFd >= 0) ::close(writeFd);
}

}  // namespace

PipeLease::PipeLease(PipeLease&& other) noexcept
    : held(other.held), pool_(other.pool_), readFd_(other.readFd_), writeFd_(other.writeFd_) {
  // With both descriptors at -1 the moved-from lease's destructor returns at once, so the pipe is
  // given back or closed once.
  other.readFd_ = other.writeFd_ = -1;
}

PipeLease::~PipeLease() {
  if (readFd_ < 0) return;
  // The borrower must keep `held` exact: it alone decides here whether the pipe counts as empty.
  if (held == 0 && pool_ != nullptr) {
    pool_->giveBack(readFd_, writeFd_);
  } else {
    closePipe(readFd_, writeFd_);
  }
}

// Only idle pipes are closed here; a lease still out keeps a pointer to this pool, so the pool
// must outlive it.
PipePool::~PipePool() {
  for (const Pipe& pipe : idle_) closePipe(pipe.readFd, pipe.writeFd);
}

std::optional<PipeLease> PipePool::take() {
  if (!idle_.empty()) {
    const Pipe pipe = idle_.back();
    idle_.pop_back();
    return PipeLease(this, pipe.readFd, pipe.writeFd);
  }
  int fds[2];
  // Non-blocking ends keep a full or empty pipe from stalling the worker thread.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return PipeLease(this, fds[0], fds[1]);
}

void PipePool::giveBack(int readFd, int writeFd) {
  if (idle_.size() >= keepIdle_) {
    closePipe(readFd, writeFd);
    return;
  }
  idle_.push_back({readFd, writeFd});
}

PipePool* PipePool::current() { return threadPool; }
void PipePool::setCurrent(PipePool* pool) { threadPool = pool; }

}  // namespace corvex::transport
