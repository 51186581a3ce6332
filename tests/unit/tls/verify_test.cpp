#include "tls/verify.hpp"

#include <gtest/gtest.h>

#include "tls/pem.hpp"

namespace corvex::tls {
namespace {

std::string pem(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

TEST(PinnedBlocks, DecodeEveryBlockOfEveryTextInOrder) {
  const config::List<config::CertItem> items = std::vector<config::CertItem>{
      {"a.pem", "intro text\n" + pem("CERTIFICATE", "YWFh") + "between\n" + pem("X", "YmJi")},
      {"b.pem", "no block at all"},
      {"c.pem", pem("PRIVATE KEY", "Y2Nj")}};
  EXPECT_EQ(pinnedBlocks(items), (std::vector<std::string>{"aaa", "bbb", "ccc"}));
  EXPECT_TRUE(pinnedBlocks(std::nullopt).empty());
}

TEST(PinnedBlocks, MatchAnyPeerCertificateExactly) {
  const std::vector<std::string> blocks{"leaf-a", "ca-b"};
  struct Case {
    std::vector<std::string> peer;
    bool match;
  };
  const Case cases[] = {
      {{"leaf-a"}, true},
      {{"other", "ca-b"}, true},   // any certificate of the chain, not only the first
      {{"leaf-a-longer"}, false},  // same prefix, other length
      {{"leaf-"}, false},
      {{}, false},  // the peer sent nothing
      {{""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesPinned(c.peer, blocks), c.match);
  EXPECT_FALSE(matchesPinned({"leaf-a"}, {}));
}

}  // namespace
}  // namespace corvex::tls
