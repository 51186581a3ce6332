/*
 * Tests certificate pinning without any TLS connection: turning configured PEM texts into decoded
 * blocks, comparing these with what the peer sent, and counting how many of the sent certificates
 * are tied to the leaf by signatures. Plain strings and index pairs take the place of
 * certificates, so each rule shows by itself.
 */
#include "tls/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tls/pem.hpp"
#include "tls/pin_rule.hpp"

namespace corvex::tls {
namespace {

std::string pem(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

TEST(PinnedBlocks, DecodeEveryBlockOfEveryTextInOrder) {
  // The label of a block does not matter, so "X" and "PRIVATE KEY" count like a certificate, and
  // text outside the blocks is passed over. A text without a block adds nothing.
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

// Each case lists who issued whom as pairs (subject, issuer) of indexes into
// the sent list, leaf at 0.
TEST(PinRule, CountsTheLeafAndTheUnbrokenRunOfIssuersAfterIt) {
  struct Case {
    const char* label;
    std::size_t count;
    std::vector<std::pair<std::size_t, std::size_t>> issued;
    std::size_t proven;
  };
  const Case cases[] = {
      {"nothing sent", 0, {}, 0},
      {"leaf alone", 1, {}, 1},
      {"unrelated certificate appended", 2, {}, 1},
      {"leaf and its CA", 2, {{0, 1}}, 2},
      {"leaf, intermediate, root", 3, {{0, 1}, {1, 2}}, 3},
      {"a break ends the run", 4, {{0, 1}, {2, 3}}, 2},
      {"issuer of a later one only", 3, {{1, 2}}, 1},
      {"the leaf's issuer out of order", 3, {{0, 2}}, 1},
  };
  for (const Case& c : cases) {
    std::size_t asked = 0;
    const std::size_t proven =
        provenBySignatures(c.count, [&](std::size_t subject, std::size_t issuer) {
          // Answers from the table whether `issuer` signed `subject`. Only neighbours may be asked
          // about, so {0, 2} leaves just the leaf, and {0, 1}, {2, 3} gives 2 because certificate
          // 1 was not issued by 2.
          ++asked;
          EXPECT_EQ(issuer, subject + 1) << c.label;
          return std::find(c.issued.begin(), c.issued.end(), std::pair{subject, issuer}) !=
                 c.issued.end();
        });
    EXPECT_EQ(proven, c.proven) << c.label;
    EXPECT_LE(asked, c.count) << c.label;  // one signature check per certificate at most
  }
}

}  // namespace
}  // namespace corvex::tls
