// Address texts, their splitting into host and port, and the dial limit.
#include "tunnel/address.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <vector>

#include "tunnel/dial.hpp"

namespace corvex::tunnel {
namespace {

struct TextCase {
  std::string address;
  std::int32_t port;
  std::string text;
};

// Readable parameters in failure messages and test names.
void PrintTo(const TextCase& c, std::ostream* out) { *out << '"' << c.address << "\" " << c.port; }

class AddressText : public ::testing::TestWithParam<TextCase> {};

// A colon in the address is what brings the brackets, and nothing is checked: "[::1]" has colons
// too and becomes "[[::1]]:443", which splitAddressText refuses below. Ports out of range are
// written as they are, so that a later error can show the configured value.
TEST_P(AddressText, BracketsColonsAndKeepsEverythingElse) {
  EXPECT_EQ(addressText(GetParam().address, GetParam().port), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressText,
                         ::testing::Values(TextCase{"::1", 443, "[::1]:443"},
                                           TextCase{"", 443, ":443"},
                                           TextCase{"[::1]", 443, "[[::1]]:443"},
                                           TextCase{"127.0.0.1", 8080, "127.0.0.1:8080"},
                                           TextCase{" host ", 0, " host :0"},
                                           TextCase{"fe80::1%eth0", 7, "[fe80::1%eth0]:7"},
                                           TextCase{"a", -1, "a:-1"},
                                           TextCase{"a", 70000, "a:70000"}));

struct SplitCase {
  std::string text;
  std::string host;  // expected host; ignored when an error is expected
  // An int and not the 16-bit port type, so that -1 stays apart from every real port.
  int port;          // -1: an error is expected
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class SplitAddress : public ::testing::TestWithParam<SplitCase> {};

// Good texts must give the exact host, without brackets, and the port. Bad ones must give an error
// and no partial result.
TEST_P(SplitAddress, AcceptsOnlyWellFormedTexts) {
  const auto& c = GetParam();
  const auto split = splitAddressText(c.text);
  if (c.port < 0) {
    ASSERT_FALSE(split) << c.text;
    // The message has to quote the whole refused text, so that a user can find it in the
    // configuration.
    EXPECT_NE(split.error().text.find(c.text), std::string::npos) << split.error().text;
    return;
  }
  ASSERT_TRUE(split) << split.error().text;
  // The cast loses nothing: the ports expected in the table lie between 0 and 65535.
  EXPECT_EQ(*split, (HostPort{c.host, static_cast<std::uint16_t>(c.port)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAddress,
    ::testing::Values(SplitCase{"127.0.0.1:80", "127.0.0.1", 80}, SplitCase{":443", "", 443},
                      SplitCase{"[::1]:443", "::1", 443}, SplitCase{"localhost:0", "localhost", 0},
                      SplitCase{"h:65535", "h", 65535}, SplitCase{"h:070", "h", 70},
                      // never wraps round: 70000 is not 4464
                      SplitCase{"h:70000", "", -1}, SplitCase{"h:65536", "", -1},
                      SplitCase{"h:-1", "", -1}, SplitCase{"h:http", "", -1},
                      SplitCase{"h:", "", -1}, SplitCase{"h", "", -1},
                      SplitCase{"[[::1]]:443", "", -1}, SplitCase{"::1:443", "", -1},
                      SplitCase{"[::1:443", "", -1}, SplitCase{"a]:1", "", -1}));

TEST(DialTimeout, SecondsBecomeNanosecondsWithoutOverflow) {
  EXPECT_EQ(dialTimeout(0).count(), 0);
  EXPECT_EQ(dialTimeout(3).count(), 3'000'000'000);
  // A negative limit stays negative instead of becoming 0 or "no limit"; the service tests rely on
  // it for a dial that has already timed out.
  EXPECT_EQ(dialTimeout(-1).count(), -1'000'000'000);
  // The largest 32-bit value gives about 2.1e18 ns, below the 9.2e18 a signed 64-bit count can
  // hold. The LL suffix keeps the expected product itself from overflowing an int.
  EXPECT_EQ(dialTimeout(2147483647).count(), 2147483647LL * 1'000'000'000);
}

// A backend is taken apart once; only a host name is left to look up.
TEST(DialTarget, LiteralsNeedNoLookUpAndBadTextsFailEveryDial) {
  struct Case {
    std::string text;
    bool splits;
    std::vector<std::string> endpoints;  // empty: looked up per connection (or no dial)
  };
  // An empty host stands for this machine: ":8080" gives both loopback addresses, IPv4 first.
  // "::1:80" fails because an IPv6 address needs brackets before its port can be told apart.
  const std::vector<Case> cases = {
      {"127.0.0.1:80", true, {"127.0.0.1:80"}},
      {"[::1]:443", true, {"[::1]:443"}},
      {":8080", true, {"127.0.0.1:8080", "[::1]:8080"}},
      {"backend.test:80", true, {}},
      {"127.0.0.1", false, {}},
      {"::1:80", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DialTarget target = dialTarget(c.text);
    // The text is kept even when it cannot be split, so a failing dial can still name its target.
    EXPECT_EQ(target.text, c.text);
    // This tells the two kinds of empty endpoint list apart: a host name splits and waits for its
    // look-up, a bad text has no host and port at all.
    EXPECT_EQ(target.hostPort.has_value(), c.splits);
    std::vector<std::string> shown;
    // Without endpoints `shown` stays empty, which is what the table expects for host names and
    // bad texts.
    if (target.endpoints) {
      for (const auto& endpoint : *target.endpoints) {
        std::ostringstream text;
        // Asio prints an IPv6 endpoint with brackets, so the results compare directly with address
        // texts.
        text << endpoint;
        shown.push_back(text.str());
      }
    }
    EXPECT_EQ(shown, c.endpoints);
  }
}

}  // namespace
}  // namespace corvex::tunnel
