// The relays of one worker that wait for bytes both ways, looked at
// together by one timer to find the ones quiet long enough to park.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace corvex::tunnel {

class QuietCandidate;

/// One worker's candidates. Only that worker's thread touches it, so it
/// takes no lock. One timer for all of them, running while there are any: a
/// relay that goes quiet sets no timer of its own, and a short connection
/// costs no system call for one.
class QuietRelays {
 public:
  /// How often the candidates are looked at.
  static constexpr std::chrono::milliseconds kPeriod{5};

  /// The calling thread's candidates.
  static QuietRelays& here();
  /// Lists `candidate` for the coming looks; the timer runs on `executor`,
  /// the worker's.
  void add(QuietCandidate& candidate, const asio::any_io_executor& executor);
  void remove(QuietCandidate& candidate);

 private:
  void look(const std::shared_ptr<asio::steady_timer>& timer);
  static void wait(QuietRelays& relays, const std::shared_ptr<asio::steady_timer>& timer);

  QuietCandidate* first_ = nullptr;
  // The timer belongs to its waiting callback, so that it goes with that
  // callback: once nothing is listed, or with its worker. Expired: none.
  std::weak_ptr<asio::steady_timer> timer_;
};

/// A relay's place among its worker's candidates.
class QuietCandidate {
 public:
  /// What a look asks the relay (its `owner`): keep it listed (true), or not.
  using Look = bool (*)(void* owner);

  QuietCandidate(Look look, void* owner) : look_(look), owner_(owner) {}
  ~QuietCandidate();
  QuietCandidate(const QuietCandidate&) = delete;
  QuietCandidate& operator=(const QuietCandidate&) = delete;

  bool listed() const { return listed_; }

 private:
  friend class QuietRelays;
  Look look_;
  void* owner_;
  QuietCandidate* previous_ = nullptr;
  QuietCandidate* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace corvex::tunnel
