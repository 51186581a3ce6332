/*
 * Checks which peers an allow list lets in, judged by the names, URIs and keys of their
 * certificates. It goes from the single pattern matchers to whole lists, which are parsed first
 * and then asked for the identity that matched, and on to the errors for malformed entries. The
 * last test covers the settings of a listen or connect side, which must be able to prove an
 * identity before a list of that kind is accepted.
 */
#include "tls/allow_list.hpp"

#include <gtest/gtest.h>

#include "tls/allow_settings.hpp"

namespace corvex::tls {
namespace {

using Strings = config::Items<std::string>;

TEST(AllowList, NamesAndUrisMatchTheirPatterns) {
  struct Case {
    const char* pattern;
    const char* value;
    bool matches;
  };
  // Upper and lower case are equal in names. The star needs exactly one label with at least one
  // character, so both the bare domain and a name that starts with a dot fail, and the pattern has
  // to reach the end of the value.
  const Case names[] = {
      {"api.example.org", "api.example.org", true},
      {"api.example.org", "API.Example.ORG", true},
      {"api.example.org", "web.example.org", false},
      {"*.example.org", "api.example.org", true},
      {"*.example.org", "a.b.example.org", false},  // one label only
      {"*.example.org", "example.org", false},
      {"*.example.org", ".example.org", false},
      {"*.example.org", "api.example.org.evil", false},
  };
  for (const Case& c : names) {
    EXPECT_EQ(dnsNameMatches(c.pattern, c.value), c.matches) << c.pattern << " " << c.value;
  }
  // A last segment * takes exactly one segment that is not empty, while ** takes one or more. The
  // slash before the star is part of the fixed text, so /sax and /nsx/a don't match.
  const Case uris[] = {
      {"spiffe://example.org/ns/prod/sa/api", "spiffe://example.org/ns/prod/sa/api", true},
      {"spiffe://example.org/ns/prod/sa/api", "spiffe://example.org/ns/prod/sa/api2", false},
      {"spiffe://example.org/ns/prod/sa/*", "spiffe://example.org/ns/prod/sa/api", true},
      {"spiffe://example.org/ns/prod/sa/*", "spiffe://example.org/ns/prod/sa/", false},
      {"spiffe://example.org/ns/prod/sa/*", "spiffe://example.org/ns/prod/sa/a/b", false},
      {"spiffe://example.org/ns/prod/sa/*", "spiffe://example.org/ns/prod/sax", false},
      {"spiffe://example.org/ns/**", "spiffe://example.org/ns/prod/sa/api", true},
      {"spiffe://example.org/ns/**", "spiffe://example.org/ns/", false},
      {"spiffe://example.org/ns/**", "spiffe://example.org/nsx/a", false},
  };
  for (const Case& c : uris) {
    EXPECT_EQ(uriMatches(c.pattern, c.value), c.matches) << c.pattern << " " << c.value;
  }
}

TEST(AllowList, TheIdentityThatMatchedIsNamed) {
  const std::string key(32, '\x01');
  auto allow = parseAllowList(Strings{"*.example.org"}, Strings{"spiffe://example.org/ns/**"},
                              Strings{"sha256:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="});
  ASSERT_TRUE(allow) << allow.error().text;
  // The list keeps the decoded bytes without the sha256: prefix, so they compare directly with a
  // peer's raw key of 32 bytes.
  ASSERT_EQ(allow->keys, std::vector<std::string>{key});

  // The common name would match the pattern too, so the result shows that the DNS name was used.
  // It is reported in lower case although the certificate has capitals.
  PeerIdentity dns{{"API.example.org"}, "ignored.example.org", {}, ""};
  EXPECT_EQ(allowedIdentity(*allow, dns), "dns:api.example.org");
  // The common name counts only without DNS names.
  PeerIdentity commonNameOnly{{}, "legacy.example.org", {}, ""};
  EXPECT_EQ(allowedIdentity(*allow, commonNameOnly), "dns:legacy.example.org");
  // The common name alone would be let in, but a DNS name is present and doesn't match, so there
  // is no falling back.
  PeerIdentity dnsElsewhere{{"web.example.com"}, "legacy.example.org", {}, ""};
  EXPECT_EQ(allowedIdentity(*allow, dnsElsewhere), std::nullopt);
  PeerIdentity uri{{}, "", {"spiffe://example.org/ns/prod/sa/api"}, ""};
  EXPECT_EQ(allowedIdentity(*allow, uri), "uri:spiffe://example.org/ns/prod/sa/api");
  // Any one kind of match is enough: the DNS name fails here and the key still lets the peer in,
  // reported in the form used in the settings.
  PeerIdentity byKey{{"web.example.com"}, "", {}, key};
  EXPECT_EQ(allowedIdentity(*allow, byKey),
            "key:sha256:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(allowedIdentity(*allow, PeerIdentity{}), std::nullopt);
}

TEST(AllowList, MalformedEntriesAreNamed) {
  struct Case {
    Strings names, uris, keys;
    const char* error;
  };
  // Each case fills one list only, so the error has to name the setting the entry came from. A
  // star must be the whole first label with a domain after it, or the last segment of a URI;
  // spaces are not trimmed; a URI needs its scheme. A key needs the sha256: prefix and 32 decoded
  // bytes, and AQEB decodes to just three.
  const Case cases[] = {
      {{"api..example.org"}, {}, {}, "allow-names: malformed entry \"api..example.org\""},
      {{"*"}, {}, {}, "allow-names: malformed entry \"*\""},
      {{"a.*.example.org"}, {}, {}, "allow-names: malformed entry \"a.*.example.org\""},
      {{"api.example.org "}, {}, {}, "allow-names: malformed entry \"api.example.org \""},
      {{}, {"example.org/x"}, {}, "allow-uris: malformed entry \"example.org/x\""},
      {{},
       {"spiffe://example.org/*/api"},
       {},
       "allow-uris: malformed entry \"spiffe://example.org/*/api\""},
      {{},
       {},
       {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
       "allow-keys: malformed entry \"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\""},
      {{}, {}, {"sha256:AQEB"}, "allow-keys: malformed entry \"sha256:AQEB\""},
      {{}, {}, {"sha256:not base64!"}, "allow-keys: malformed entry \"sha256:not base64!\""},
  };
  for (const Case& c : cases) {
    auto parsed = parseAllowList(c.names, c.uris, c.keys);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

TEST(AllowList, ASideMustBeAbleToProveWhatItLists) {
  config::TCPListen listen;
  // One pair, even with empty fields, is enough for the side to count as a TLS listener. The steps
  // below share this record and change it bit by bit, so their order matters.
  listen.Certs = std::vector<config::CertKeyPair>(1);
  listen.AllowNames = Strings{"api.example.org"};
  struct Case {
    const char* clientAuth;
    bool namesAccepted;
  };
  // Names are accepted only with the two modes that go with a verified chain; a name from an
  // unverified certificate would prove nothing.
  for (const Case c : {Case{"required", true}, Case{"optional", true}, Case{"request", false},
                       Case{"any", false}, Case{"", false}}) {
    listen.ClientAuth = c.clientAuth;
    EXPECT_EQ(listenAllowList(listen).has_value(), c.namesAccepted) << c.clientAuth;
  }
  listen.ClientAuth = "any";
  listen.AllowNames.reset();
  listen.AllowKeys = Strings{"sha256:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="};
  EXPECT_TRUE(listenAllowList(listen));  // the client proved it holds the key
  listen.ClientAuth = "";
  EXPECT_EQ(listenAllowList(listen).error().text,
            "allow-names, allow-uris and allow-keys need client certificates: set client-auth");
  // No client-auth is set at this point either, so the message shows that the missing certificates
  // are reported first.
  listen.Certs.reset();
  EXPECT_EQ(listenAllowList(listen).error().text,
            "allow-names, allow-uris and allow-keys need a TLS listener (certs)");

  config::TCPConnect connect;
  connect.AllowUris = Strings{"spiffe://example.org/backend"};
  EXPECT_EQ(connectAllowList(connect).error().text,
            "allow-names, allow-uris and allow-keys need a TLS connect side (tls)");
  connect.ConnectTLS = true;
  EXPECT_TRUE(connectAllowList(connect));
  // Without a verified chain the URI in the backend's certificate proves nothing, so the same list
  // that was accepted a step earlier is now refused.
  connect.ServerVerify = "skip";
  EXPECT_EQ(connectAllowList(connect).error().text,
            "allow-names and allow-uris need the backend's chain verified: with server-verify "
            "\"skip\" use allow-keys");
  connect.AllowUris.reset();
  // A key can be compared without any chain, so it is accepted even with "skip" still set.
  connect.AllowKeys = Strings{"sha256:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="};
  EXPECT_TRUE(connectAllowList(connect));
}

}  // namespace
}  // namespace corvex::tls
