// The relays running on one worker, so that the end of a run can stop them
// and have each write its log line, instead of ending them with the process.
#pragma once

namespace corvex::tunnel {

class LiveRelay;

/// One worker's live relays. Only that worker's thread touches it, so it
/// takes no lock.
class LiveRelays {
 public:
  /// The calling thread's relays.
  static LiveRelays& here();
  /// Stops every relay of this worker (each as its registration says).
  void stopAll();
  /// Stops this worker's relays registered with `group`.
  void stopGroup(const void* group);

 private:
  friend class LiveRelay;
  LiveRelay* first_ = nullptr;
};

/// A relay's entry in its worker's list, for as long as it lives: made and
/// destroyed on that worker, in the relay's own state (no allocation; a
/// plain function and its owner rather than a std::function, which is twice
/// their size, in every relay).
class LiveRelay {
 public:
  /// What stopping the relay (its `owner`) does.
  using Stop = void (*)(void* owner);

  LiveRelay(const void* group, Stop stop, void* owner);
  ~LiveRelay();
  LiveRelay(const LiveRelay&) = delete;
  LiveRelay& operator=(const LiveRelay&) = delete;

 private:
  friend class LiveRelays;
  LiveRelays& list_;
  const void* group_;
  Stop stop_;
  void* owner_;
  LiveRelay* previous_ = nullptr;
  LiveRelay* next_ = nullptr;
};

}  // namespace corvex::tunnel
