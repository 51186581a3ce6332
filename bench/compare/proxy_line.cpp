// The PROXY v1 line of a run with --proxy-header.
#include "compare/proxy_line.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvex::bench {

namespace {

constexpr std::string_view kPrefix = "PROXY ";

// "127.0.0.1" and the port of an IPv4 socket address; none for another family.
std::optional<std::pair<std::string, int>> ipv4Of(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return std::nullopt;
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::pair<std::string, int>{text, ntohs(in.sin_port)};
}

}  // namespace

std::string proxyLineV1(std::string_view source, std::string_view destination, int sourcePort,
                        int destinationPort) {
  std::string line = "PROXY TCP4 ";
  line.append(source).append(" ").append(destination);
  return line + " " + std::to_string(sourcePort) + " " + std::to_string(destinationPort) + "\r\n";
}

std::optional<std::string> proxyLineFor(int fd) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t ownLength = sizeof own;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  const auto source = ipv4Of(own);
  const auto destination = ipv4Of(peer);
  if (!source || !destination) return std::nullopt;
  return proxyLineV1(source->first, destination->first, source->second, destination->second);
}

ProxyLineReader::Step ProxyLineReader::feed(std::string_view next) {
  for (std::size_t i = 0; i < next.size(); ++i) {
    line_ += next[i];
    const std::size_t length = line_.size();
    if (length <= kPrefix.size() && line_.back() != kPrefix[length - 1]) {
      return {i + 1, State::Invalid};
    }
    if (line_.ends_with("\r\n")) return {i + 1, State::Done};
    if (length == kMaxProxyLine) return {i + 1, State::Invalid};
  }
  return {next.size(), State::More};
}

Io sendProxyLine(int fd, std::string_view line, std::size_t& sent) {
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN ? Io::WantWrite : Io::Failed;
    sent += static_cast<std::size_t>(n);
  }
  return Io::Done;
}

Io takeProxyLine(int fd, ProxyLineReader& reader) {
  char peeked[kMaxProxyLine];
  for (;;) {
    // Never more than the line may still hold: a full peek is then all of it
    // or proof that it is too long.
    const ssize_t n = ::recv(fd, peeked, kMaxProxyLine - reader.line().size(), MSG_PEEK);
    if (n == 0) return Io::Closed;
    if (n < 0) return errno == EAGAIN ? Io::WantRead : Io::Failed;
    const ProxyLineReader::Step step = reader.feed({peeked, static_cast<std::size_t>(n)});
    if (step.state == ProxyLineReader::State::Invalid) return Io::Failed;
    // The bytes taken are on the socket already: this read gets all of them.
    if (::recv(fd, peeked, step.take, 0) != static_cast<ssize_t>(step.take)) return Io::Failed;
    if (step.state == ProxyLineReader::State::Done) return Io::Done;
  }
}

}  // namespace corvex::bench
