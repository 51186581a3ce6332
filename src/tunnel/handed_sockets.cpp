// The listening sockets handed over at start, matched to listen sides.
#include "tunnel/handed_sockets.hpp"

#include <sys/socket.h>

#include "platform/append_file.hpp"
#include "platform/files.hpp"

namespace corvex::tunnel {

namespace {

bool streamListener(const platform::InheritedSocket& socket, int family) {
  return socket.family == family && socket.stream && socket.listening;
}

bool ipListener(const platform::InheritedSocket& socket) {
  return streamListener(socket, AF_INET) || streamListener(socket, AF_INET6);
}

std::string comparable(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  return absolute ? *absolute : path;
}

// How the warning names a socket: where it is bound, and its name.
std::string described(const platform::InheritedSocket& socket) {
  std::string where = "descriptor " + std::to_string(socket.fd);
  if (socket.family == AF_UNIX) {
    where = socket.path;
  } else if (socket.family == AF_INET6) {
    where = "[" + socket.ip + "]:" + std::to_string(socket.port);
  } else if (socket.family == AF_INET) {
    where = socket.ip + ":" + std::to_string(socket.port);
  }
  return where + " (" + socket.name + ")";
}

}  // namespace

bool listensAt(const platform::InheritedSocket& socket, const asio::ip::tcp::endpoint& wanted,
               bool everyAddress) {
  if (!ipListener(socket) || socket.port != wanted.port()) return false;
  std::error_code ec;
  const asio::ip::address bound = asio::ip::make_address(socket.ip, ec);
  if (ec) return false;
  if (everyAddress) return bound.is_unspecified();
  return bound == wanted.address();
}

bool listensOn(const platform::InheritedSocket& socket, const std::string& path) {
  if (!streamListener(socket, AF_UNIX) || socket.path.empty()) return false;
  return comparable(socket.path) == comparable(path);
}

void HandedSockets::adopt(std::vector<platform::InheritedSocket> sockets) {
  const std::lock_guard lock(mutex_);
  for (auto& socket : sockets) sockets_.push_back(std::move(socket));
}

bool HandedSockets::empty() const {
  const std::lock_guard lock(mutex_);
  return sockets_.empty();
}

template <class Matches>
std::optional<platform::InheritedSocket> HandedSockets::take(const Matches& matches) {
  const std::lock_guard lock(mutex_);
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (!matches(*it)) continue;
    platform::InheritedSocket taken = std::move(*it);
    sockets_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<int> HandedSockets::takeTcp(const asio::ip::tcp::endpoint& wanted,
                                          bool everyAddress) {
  const auto taken = take([&](const platform::InheritedSocket& socket) {
    return listensAt(socket, wanted, everyAddress);
  });
  if (!taken) return std::nullopt;
  return taken->fd;
}

std::vector<int> HandedSockets::takeAllTcp(const asio::ip::tcp::endpoint& wanted,
                                           bool everyAddress) {
  std::vector<int> taken;
  while (const auto fd = takeTcp(wanted, everyAddress)) taken.push_back(*fd);
  return taken;
}

std::optional<platform::InheritedSocket> HandedSockets::takeUnix(const std::string& path) {
  return take([&](const platform::InheritedSocket& socket) { return listensOn(socket, path); });
}

void HandedSockets::closeUnused(const Notices& notices) {
  const std::lock_guard lock(mutex_);
  for (const auto& socket : sockets_) {
    notices.warn("Closed handed-over socket %s: no tunnel listens there.", {described(socket)});
    platform::closeFd(socket.fd);
  }
  sockets_.clear();
}

}  // namespace corvex::tunnel
