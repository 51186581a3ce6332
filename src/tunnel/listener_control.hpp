// Closing a tunnel's listener from another thread, for a drain.
#pragma once

#include <functional>
#include <mutex>

namespace corvex::tunnel {

/// The accept loop installs how its listener is closed; the service asks for
/// the close. A close asked for before the loop installs anything makes the
/// install fail, so a tunnel that is still starting never accepts.
class ListenerControl {
 public:
  /// False when a close was asked for already: the loop must not start.
  bool install(std::function<void()> close);
  /// Forgets the installed close; the loop calls it as it ends.
  void uninstall();
  /// Closes the listener now, or as soon as it is installed.
  void requestClose();

 private:
  std::mutex mutex_;
  std::function<void()> close_;
  bool closeRequested_ = false;
};

}  // namespace corvex::tunnel
