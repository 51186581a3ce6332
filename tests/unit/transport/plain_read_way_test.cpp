// The rule that picks whether a plain direction's next read copies or
// splices.
#include "transport/plain_read_way.hpp"

#include <gtest/gtest.h>

namespace corvex::transport {
namespace {

TEST(NextReadWay, AWakeUpThatBroughtLessThanAnExchangeCopiesNext) {
  struct Case {
    std::size_t movedSinceWait;
    ReadWay next;
  };
  const Case cases[] = {
      // Nothing (a wait that ended without bytes) or a request's few bytes.
      {0, ReadWay::Copy},
      {64, ReadWay::Copy},
      {kExchangeBytes - 1, ReadWay::Copy},
      // A copied read that came back full: a transfer.
      {kExchangeBytes, ReadWay::Splice},
      // A transfer whose last splice came back short still splices.
      {kExchangeBytes + 1, ReadWay::Splice},
      {64 * 1024 + 100, ReadWay::Splice},
      {std::size_t{1} << 40, ReadWay::Splice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextReadWay(c.movedSinceWait), c.next) << c.movedSinceWait;
  }
}

}  // namespace
}  // namespace corvex::transport
