// The run's open listening sockets, for handing them to a new copy.
#include "tunnel/open_listeners.hpp"

#include <algorithm>

#include "platform/descriptors.hpp"

namespace corvex::tunnel {

void OpenListeners::add(const void* owner, int fd, std::string name, bool ownsFile) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({owner, fd, std::move(name), ownsFile});
}

void OpenListeners::remove(const void* owner) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [owner](const Entry& entry) { return entry.owner == owner; });
}

std::vector<ListenerCopy> OpenListeners::copyAll() const {
  const std::lock_guard lock(mutex_);
  std::vector<ListenerCopy> copies;
  for (const Entry& entry : entries_) {
    if (auto copy = platform::duplicateDescriptor(entry.fd)) {
      copies.push_back({*copy, entry.name, entry.ownsFile});
    }
  }
  return copies;
}

}  // namespace corvex::tunnel
