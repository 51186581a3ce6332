#include "tunnel/socket_file_dial.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/socket_adoption.hpp"
#include "transport/stream_io.hpp"

namespace corvex::tunnel {

using transport::useTuple;

namespace {

using asio::ip::tcp;

// A full backlog is retried this often, this many times: 3 s in all.
constexpr std::chrono::milliseconds kBusyPause{10};
constexpr int kBusyTries = 300;

Error stepError(const char* step, int code) {
  return Error{std::string(step) + ": " + std::strerror(code), code};
}

// The connect's errno, 0 once connected. A Unix stream connect finishes at
// once or fails; it does not go on in the background the way TCP's does.
int connectOnce(int fd, const sockaddr_un& address) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connectSocketFile(const std::string& path) {
  const auto executor = co_await asio::this_coro::executor;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) co_return stepError("connect", ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return stepError("socket", errno);
  tcp::socket socket(executor);
  std::error_code ec;
  if ((ec = transport::adoptSocket(socket, tcp::v6(), fd))) {
    ::close(fd);
    co_return stepError("socket", ec.value());
  }
  asio::steady_timer pause(executor);
  for (int tries = 1;; ++tries) {
    const int outcome = connectOnce(fd, address);
    if (outcome == 0 || outcome == EISCONN) co_return std::move(socket);
    if (outcome != EAGAIN || tries == kBusyTries) co_return stepError("connect", outcome);
    pause.expires_after(kBusyPause);
    auto [waited] = co_await pause.async_wait(useTuple);
    if (waited) co_return stepError("connect", ECANCELED);
  }
}

}  // namespace corvex::tunnel
