// The listening sockets handed over at start: each listen side that finds
// its own among them takes it instead of binding, and the rest are closed.
#pragma once

#include <asio/ip/tcp.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/notice.hpp"
#include "platform/inherited_sockets.hpp"

namespace corvex::tunnel {

/// Whether `socket` is a stream listener bound where a TCP listen side asks:
/// the same address and port, or, for `everyAddress`, an unspecified address
/// (IPv4 or IPv6) with that port.
bool listensAt(const platform::InheritedSocket& socket, const asio::ip::tcp::endpoint& wanted,
               bool everyAddress);

/// Whether `socket` is a stream listener on the socket file `path`; both
/// paths are compared made absolute.
bool listensOn(const platform::InheritedSocket& socket, const std::string& path);

/// The handed-over sockets not yet taken. The tunnels start on several
/// workers at once, so every call takes a lock.
class HandedSockets {
 public:
  void adopt(std::vector<platform::InheritedSocket> sockets);
  /// True when nothing is left to take: the listen sides need not look.
  bool empty() const;

  /// The descriptor of the first socket that listens at `wanted`, now the
  /// caller's; nothing when none does.
  std::optional<int> takeTcp(const asio::ip::tcp::endpoint& wanted, bool everyAddress);
  /// The descriptors of every socket that listens at `wanted`, in the order
  /// handed over: a process this one replaces hands over each socket of a
  /// group on one address.
  std::vector<int> takeAllTcp(const asio::ip::tcp::endpoint& wanted, bool everyAddress);
  /// The same for the socket file `path`, with what is known of its file.
  std::optional<platform::InheritedSocket> takeUnix(const std::string& path);

  /// Closes every socket no listen side took, with a warning for each: a
  /// socket the service manager opened for a tunnel that is gone.
  void closeUnused(const Notices& notices);

 private:
  template <class Matches>
  std::optional<platform::InheritedSocket> take(const Matches& matches);

  mutable std::mutex mutex_;
  std::vector<platform::InheritedSocket> sockets_;
};

}  // namespace corvex::tunnel
