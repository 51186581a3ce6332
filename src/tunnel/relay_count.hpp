// The live relays of one tunnel: how many, the limit on them, and the wake-up
// of an accept loop that waits for one to end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvex::tunnel {

/// Counted from the accept of a client to the end of its connection task
/// (dial and relay), on whichever worker that runs.
class RelayCount {
 public:
  /// `limit` 0 or less: no limit. `onEnded` is called after every end, from
  /// the worker where the relay ended; it may be empty. The relays are also
  /// counted per worker, of `workers`.
  RelayCount(std::int64_t limit, std::function<void()> onEnded, std::size_t workers = 1)
      : limit_(limit),
        onEnded_(std::move(onEnded)),
        perWorker_(std::max<std::size_t>(workers, 1)) {}

  std::int64_t live() const { return live_.load(); }
  std::int64_t limit() const { return limit_.load(); }
  bool atLimit() const {
    const std::int64_t limit = limit_.load();
    return limit > 0 && live() >= limit;
  }
  /// A reload's new limit, for the clients accepted from now on.
  void setLimit(std::int64_t limit);

  void started() { live_.fetch_add(1); }
  /// Counts a relay on unless that would pass the limit: several accept
  /// loops of one tunnel reserve their next client's place this way before
  /// they accept it, so that together they never pass the limit.
  bool tryStart();
  /// Gives back a place tryStart reserved for a client that did not come.
  void cancelStart();
  /// Counts a relay off, wakes the waiting accept loops, then tells
  /// `onEnded`.
  void ended();

  /// The relays each worker serves, counted by the tickets that name one,
  /// written into `live` (which keeps its memory from call to call).
  void livePerWorker(std::vector<std::int64_t>& live) const;
  void startedOn(std::size_t worker) { perWorker_[worker % perWorker_.size()].fetch_add(1); }
  void endedOn(std::size_t worker) { perWorker_[worker % perWorker_.size()].fetch_sub(1); }

  /// Adds what wakes an accept loop while it waits below the limit, and
  /// returns what removes it again. Called under a lock, so it must only
  /// post work elsewhere.
  std::uint64_t addWaiter(std::function<void()> wake);
  void removeWaiter(std::uint64_t waiter);
  /// Calls every waiter.
  void wake();

 private:
  std::atomic<std::int64_t> limit_;
  const std::function<void()> onEnded_;
  std::atomic<std::int64_t> live_{0};
  std::vector<std::atomic<std::int64_t>> perWorker_;
  std::mutex mutex_;
  std::uint64_t nextWaiter_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

/// One relay's place in its tunnel's count, taken when the client is
/// accepted and given back when the connection task ends, also when the
/// task is destroyed without running. It keeps the count (and whatever owns
/// it) alive until then.
class RelayTicket {
 public:
  explicit RelayTicket(std::shared_ptr<RelayCount> count) : count_(std::move(count)) {
    count_->started();
  }
  /// Takes over a place that tryStart reserved, for a relay on `worker`.
  struct Reserved {};
  RelayTicket(std::shared_ptr<RelayCount> count, Reserved, std::size_t worker)
      : count_(std::move(count)), worker_(worker) {
    count_->startedOn(worker);
  }
  RelayTicket(RelayTicket&&) noexcept = default;
  RelayTicket& operator=(RelayTicket&&) = delete;
  ~RelayTicket() {
    if (!count_) return;
    if (worker_ != kNoWorker) count_->endedOn(worker_);
    count_->ended();
  }

 private:
  // Not an optional: a ticket lives as long as its connection, idle ones
  // included, and the flag would take a word of its own.
  static constexpr std::size_t kNoWorker = static_cast<std::size_t>(-1);

  std::shared_ptr<RelayCount> count_;
  std::size_t worker_ = kNoWorker;
};

}  // namespace corvex::tunnel
