// The pause after failed accepts.
#include "tunnel/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace corvex::tunnel {
namespace {

using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesOnResourceErrorsUpToOneSecondAndResets) {
  AcceptBackoff backoff;
  const std::error_code noFiles(EMFILE, std::system_category());
  std::vector<long> delays;
  // Each call both reads and advances the pause. After 640 the next doubling would be 1280, which
  // is cut to 1000 and stays there.
  for (int i = 0; i < 10; ++i) delays.push_back(backoff.after(noFiles).count());
  EXPECT_EQ(delays, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.succeeded();
  // succeeded() brings the pause back to 5 ms. A different resource error shows that the start
  // value does not depend on the code.
  EXPECT_EQ(backoff.after(std::error_code(ENOBUFS, std::system_category())), milliseconds(5));
  // An error that is no resource shortage asks for no pause, even right after one that did.
  EXPECT_EQ(backoff.after(std::error_code(ECONNABORTED, std::system_category())), milliseconds(0));
}

TEST(AcceptBackoff, ResourceErrors) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(isResourceError(std::error_code(code, std::system_category()))) << code;
  }
  for (int code : {ECONNABORTED, EPROTO, EPERM, EINTR}) {
    EXPECT_FALSE(isResourceError(std::error_code(code, std::system_category()))) << code;
  }
}

}  // namespace
}  // namespace corvex::tunnel
