// The listening sockets a service manager (or the process this one
// replaces) handed over: taken from the environment once, at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvex::platform {

/// A handed-over descriptor and what it is bound to.
struct InheritedSocket {
  int fd = -1;
  std::string name;
  int family = 0;          // AF_INET, AF_INET6, AF_UNIX; 0 when it is no socket
  bool stream = false;     // SOCK_STREAM
  bool listening = false;  // listen() was called on it
  std::string ip;          // numeric, for AF_INET and AF_INET6
  std::uint16_t port = 0;
  bool v6only = false;    // an AF_INET6 socket that takes no IPv4 clients
  std::string path;       // the socket file, for AF_UNIX
  bool ownsFile = false;  // its socket file passes to this process, to remove at the end
};

/// What the start found: the sockets, and why the variables were ignored.
struct InheritedSockets {
  std::vector<InheritedSocket> sockets;
  Status problem;
};

/// Reads LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES and the list of owned
/// socket files, removes them from the
/// environment (so that no process started later takes them for its own),
/// marks every handed-over descriptor close-on-exec and looks up what it is
/// bound to. Call once, before anything else opens a descriptor.
InheritedSockets takeInheritedSockets();

}  // namespace corvex::platform
