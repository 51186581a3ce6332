// The run's open listening sockets, by name, for handing them to a new copy
// of the program.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace corvex::tunnel {

/// A duplicate of an open listener's descriptor, owned by whoever asked.
struct ListenerCopy {
  int fd = -1;
  std::string name;
  bool ownsFile = false;  // a socket file this run removes at its end
};

/// Listeners register as they open and leave before they close, under one
/// lock with the copying, so that a copy is never made of a descriptor
/// number that was closed and given out again.
class OpenListeners {
 public:
  void add(const void* owner, int fd, std::string name, bool ownsFile = false);
  void remove(const void* owner);
  /// A copy of every open listener, in the order they opened; a listener
  /// whose copy fails (no descriptor left) is left out.
  std::vector<ListenerCopy> copyAll() const;

 private:
  struct Entry {
    const void* owner;
    int fd;
    std::string name;
    bool ownsFile;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace corvex::tunnel
