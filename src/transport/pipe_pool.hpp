// Pipes for splice(2), lent to relays only while they hold data.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "transport/sizes.hpp"

namespace corvex::transport {

class PipePool;

/// A pipe borrowed from a pool. Given back on destruction when it is empty;
/// closed when it still holds bytes, so no stale data can reach another relay.
class PipeLease {
 public:
  PipeLease(PipePool* pool, int readFd, int writeFd)
      : pool_(pool), readFd_(readFd), writeFd_(writeFd) {}
  PipeLease(PipeLease&& other) noexcept;
  PipeLease& operator=(PipeLease&&) = delete;
  PipeLease(const PipeLease&) = delete;
  ~PipeLease();

  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }
  /// Bytes spliced in and not yet spliced out.
  std::size_t held = 0;

 private:
  PipePool* pool_;
  int readFd_;
  int writeFd_;
};

/// One worker's pipes. Not thread-safe: each worker thread has its own, so
/// the data path takes no lock.
class PipePool {
 public:
  /// Keeps at most `keepIdle` empty pipes; more are closed when given back.
  explicit PipePool(std::size_t keepIdle = kKeptIdlePipes) : keepIdle_(keepIdle) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  /// An empty pipe, or nothing when no pipe can be made (descriptor limit).
  std::optional<PipeLease> take();
  std::size_t idle() const { return idle_.size(); }

  /// The pool of the calling worker thread; nullptr outside the workers.
  static PipePool* current();
  static void setCurrent(PipePool* pool);

 private:
  friend class PipeLease;
  struct Pipe {
    int readFd;
    int writeFd;
  };
  void giveBack(int readFd, int writeFd);
  std::size_t keepIdle_;
  std::vector<Pipe> idle_;
};

}  // namespace corvex::transport
