// The rule that tells when a read left a socket empty, so that a wait that
// does not re-arm it may follow.
#include "transport/socket_drain.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>

namespace corvex::transport {
namespace {

TEST(ReadLeftEmpty, OnlyEagainOrAShortReadWithThePeerKnownToGoOn) {
  struct Case {
    SocketRead read;
    std::uint32_t events;
    bool readySince;
    bool empty;
  };
  const std::uint32_t goingOn = EPOLLIN;
  const Case cases[] = {
      // EAGAIN proves it, whatever came before.
      {SocketRead::WouldBlock, kUnknownEvents, true, true},
      {SocketRead::WouldBlock, EPOLLIN | EPOLLRDHUP, false, true},
      // A short read, after a wait that showed the peer going on.
      {SocketRead::Short, goingOn, false, true},
      {SocketRead::Short, EPOLLIN | EPOLLOUT, false, true},
      // ... but not when the peer's end had come, or may have.
      {SocketRead::Short, EPOLLIN | EPOLLRDHUP, false, false},
      {SocketRead::Short, EPOLLIN | EPOLLHUP, false, false},
      {SocketRead::Short, EPOLLERR, false, false},
      {SocketRead::Short, kUnknownEvents, false, false},
      // An event since the wait may have brought the end with the bytes.
      {SocketRead::Short, goingOn, true, false},
      // A full read may have left more; an end or failure is no wait.
      {SocketRead::Full, goingOn, false, false},
      {SocketRead::Ended, goingOn, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readLeftEmpty(c.read, c.events, c.readySince), c.empty)
        << static_cast<int>(c.read) << " " << c.events << " " << c.readySince;
  }
}

}  // namespace
}  // namespace corvex::transport
