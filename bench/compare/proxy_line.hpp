// The PROXY v1 line of a run with --proxy-header: the load clients start
// with one, as a balancer in front of the proxy would, and the backends take
// the one the proxy sends on before doing their work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "compare/endpoint.hpp"

namespace corvex::bench {

/// The longest v1 line, "\r\n" included.
inline constexpr std::size_t kMaxProxyLine = 107;

/// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n".
std::string proxyLineV1(std::string_view source, std::string_view destination, int sourcePort,
                        int destinationPort);

/// The line of a connected IPv4 socket: its own address as the source, its
/// peer's as the destination; none for another family or an unconnected one.
std::optional<std::string> proxyLineFor(int fd);

/// Takes a v1 line off the start of a connection as its bytes arrive,
/// never a byte past the "\r\n", so that what follows (the client's bytes
/// or its TLS hello) stays on the socket for the connection's own work.
class ProxyLineReader {
 public:
  enum class State { More, Done, Invalid };
  struct Step {
    std::size_t take = 0;  // bytes of `next` that belong to the line
    State state = State::More;
  };
  /// `next`: bytes waiting on the connection. Invalid once the bytes cannot
  /// start a PROXY line or it runs past kMaxProxyLine.
  Step feed(std::string_view next);
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

/// Sends what is left of `line` (`sent` bytes of it are gone) on the raw socket.
Io sendProxyLine(int fd, std::string_view line, std::size_t& sent);

/// Reads the line off the raw socket: peeks, then reads exactly the bytes
/// `reader` takes. Done once the whole line is taken.
Io takeProxyLine(int fd, ProxyLineReader& reader);

}  // namespace corvex::bench
