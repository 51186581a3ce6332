// Decoding rules: keys, unknown and repeated members, null, wrong kinds, escapes, syntax.
#include "config/json_decode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace corvex::config {
namespace {

// Feeds JSON texts to the decoder and checks both what it reports and what it leaves in the
// configuration. Each table row goes through one parameterised test: it decodes into a fresh
// Config, looks for a part of the error text, and then runs the row's check. The check runs after
// an error too, because a value of the wrong kind still leaves the others stored while a syntax
// error must leave nothing. Two tests at the end differ: one decodes over a Config that already
// has contents, the other fills a written::Config.
struct DecodeCase {
  std::string name;
  std::string json;
  std::string error;  // a part of the expected error text; empty: no error
  std::function<void(const Config&)> check = nullptr;
};

const std::string kTunnel = R"({"tunnels":[{"listen":{"port":%s}}]})";

// Puts the text in as it stands, without quoting: 80 gives {"port":80}, while a text with its own
// quotes gives a JSON string. The 2 is the length of the %s it replaces.
std::string withPort(const std::string& port) {
  std::string json = kTunnel;
  return json.replace(json.find("%s"), 2, port);
}

// Needs a tunnel list with at least one element; at() throws on an empty one.
std::int32_t listenPort(const Config& c) { return c.Tunnels->at(0).Listen.Port; }

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FollowsTheRules) {
  const auto& c = GetParam();
  Config config;
  const Status err = decodeConfig(c.json, config);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << err->text;
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
  }
  if (c.check) c.check(config);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores. The integer rows stand on both sides of a limit: 2147483647 is taken,
// 2147483648 refused. 80.0 and 8e1 are refused although their values are whole, and 1e400, too
// large for a double, is reported as a syntax error. Offsets in messages count from 0: the x after
// {"user":"u"} and a blank stands at 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{"KeysInOtherCase",
                   R"({"USER":"u","Tunnels":[{"LISTEN":{"Port":80,"Client-Auth":"any"},
                       "Connect":{"TLS":true,"Server-NAME":"s"}}]})",
                   "",
                   [](const Config& c) {
                     // Keys match whatever their case; the values are taken as written.
                     EXPECT_EQ(c.User, "u");
                     EXPECT_EQ(listenPort(c), 80);
                     EXPECT_EQ(c.Tunnels->at(0).Listen.ClientAuth, "any");
                     EXPECT_TRUE(c.Tunnels->at(0).Connect.ConnectTLS);
                     EXPECT_EQ(c.Tunnels->at(0).Connect.ServerName, "s");
                   }},
        DecodeCase{"UnknownMembersAtEveryLevel",
                   R"({"x":{"y":[1,{"z":null}],"port":"no"},"tunnels":[{"more":[true],
                       "listen":{"q":"w","port":7,"certs":[{"bad":1,"cert":"c"}]}}]})",
                   "",
                   [](const Config& c) {
                     // The "port":"no" inside the unknown member x is skipped with it and raises
                     // no error about its kind.
                     EXPECT_EQ(listenPort(c), 7);
                     EXPECT_EQ(c.Tunnels->at(0).Listen.Certs->at(0).CertFile, "c");
                   }},
        DecodeCase{"RepeatedMembersDecodeAgain",
                   R"({"user":"a","user":"b","tunnels":[{"listen":{"port":1}},{}],
                       "tunnels":[{"listen":{"address":"x"}}]})",
                   "",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, "b");
                     ASSERT_EQ(c.Tunnels->size(), 1u);  // the later list's length
                     EXPECT_EQ(listenPort(c), 1);       // kept: absent from the later one
                     // The later list is decoded over the earlier one: the first tunnel gains an
                     // address and keeps its port, and the second is dropped.
                     EXPECT_EQ(c.Tunnels->at(0).Listen.Addr, "x");
                   }},
        DecodeCase{"NullKeepsScalarsAndRecords",
                   R"({"user":"u","user":null,"tunnels":[{"listen":{"port":5,"ca":["a"]}}],
                       "tunnels":[{"listen":{"port":null,"address":null,"ca":null}},null]})",
                   "",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, "u");
                     EXPECT_EQ(listenPort(c), 5);
                     EXPECT_FALSE(c.Tunnels->at(0).Listen.CACerts);  // null list: absent
                     // The null element still takes a place in the list, as a tunnel with default
                     // values.
                     EXPECT_EQ(c.Tunnels->at(1), Tunnel{});
                   }},
        DecodeCase{"NullAndEmptyLists", R"({"tunnels":[{"listen":{"ca":[]}}]})", "",
                   [](const Config& c) {
                     // An empty list is present without elements, unlike a null or missing one,
                     // which is absent.
                     ASSERT_TRUE(c.Tunnels->at(0).Listen.CACerts);
                     EXPECT_TRUE(c.Tunnels->at(0).Listen.CACerts->empty());
                     EXPECT_FALSE(c.Tunnels->at(0).Listen.Certs);
                   }},
        DecodeCase{"TopLevelNull", "null", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        DecodeCase{"IntegerLimits", withPort("2147483647"), "",
                   [](const Config& c) { EXPECT_EQ(listenPort(c), 2147483647); }},
        DecodeCase{"IntegerLowLimit", withPort("-2147483648"), "",
                   [](const Config& c) { EXPECT_EQ(listenPort(c), -2147483648); }},
        DecodeCase{"PortAsString", withPort("\"80\""),
                   "tunnels[0].listen.port: expected a signed "
                   "32-bit integer, found a string"},
        DecodeCase{"PortWithFraction", withPort("80.0"), "tunnels[0].listen.port"},
        DecodeCase{"PortWithExponent", withPort("8e1"), "tunnels[0].listen.port"},
        DecodeCase{"PortTooLarge", withPort("2147483648"), "out of the signed 32-bit range"},
        DecodeCase{"PortTooSmall", withPort("-2147483649"), "out of the signed 32-bit range"},
        DecodeCase{"HugeNumber", withPort("1e400"), "JSON syntax error"},
        DecodeCase{"TimeoutFraction", R"({"tunnels":[{"connect":{"timeout":1.5}}]})",
                   "tunnels[0].connect.timeout"},
        DecodeCase{"TlsAsString", R"({"tunnels":[{"connect":{"tls":"true"}}]})",
                   "tunnels[0].connect.tls: expected true or false, found a string"},
        DecodeCase{"TlsAsNumber", R"({"tunnels":[{"connect":{"tls":1}}]})",
                   "tunnels[0].connect.tls"},
        DecodeCase{"TextAsNumber", R"({"user":5})",
                   "field user: expected a string, found an integer"},
        DecodeCase{"ListAsObject", R"({"tunnels":{}})", "field tunnels: expected a list"},
        DecodeCase{"TextListElement", R"({"tunnels":[{"connect":{"ca":["a",1]}}]})",
                   "tunnels[0].connect.ca[1]"},
        DecodeCase{"RecordAsList", R"({"tunnels":[{"listen":[]}]})",
                   "tunnels[0].listen: expected an object, found a list"},
        DecodeCase{"TopLevelList", "[]", "cannot decode the configuration: expected an object"},
        DecodeCase{"WrongKindStillStoresTheRest",
                   R"({"user":"u","tunnels":[{"listen":{"port":"80","address":"a"},
                       "connect":{"tls":"yes","port":9}}],"group":"g"})",
                   "tunnels[0].listen.port",  // the first error only
                   [](const Config& c) {
                     // The wrong port does not stop decoding: the address beside it, the connect
                     // port after the wrong tls, and the group after the whole list are all
                     // stored.
                     EXPECT_EQ(c.User, "u");
                     EXPECT_EQ(c.Group, "g");
                     EXPECT_EQ(c.Tunnels->at(0).Listen.Addr, "a");
                     EXPECT_EQ(c.Tunnels->at(0).Connect.Port, 9);
                   }},
        DecodeCase{"Escapes", R"({"user":"\u00e9\n\"\\\/\b\f\t\r\u003c\u0000"})", "",
                   [](const Config& c) {
                     EXPECT_EQ(c.User, std::string("\xC3\xA9\n\"\\/\b\f\t\r<\0", 12));
                   }},
        DecodeCase{"SurrogatePairs",
                   R"({"user":"\ud83d\ude00|\ud800x|\udc00|\ud800\ud83d\ude00|\\ud800"})", "",
                   [](const Config& c) {
                     EXPECT_EQ(c.User,
                               "\xF0\x9F\x98\x80|\xEF\xBF\xBDx|\xEF\xBF\xBD|"
                               "\xEF\xBF\xBD\xF0\x9F\x98\x80|\\ud800");
                   }},
        DecodeCase{"InvalidUtf8",
                   "{\"user\":\"a\xFF"
                   "b\xC3\",\"group\":\"\xED\xA0\x80\"}",
                   "",
                   [](const Config& c) {
                     // The stray ff and the c3 cut off by the closing quote each become U+FFFD.
                     // The literals are split before b because b is a hex digit and would
                     // otherwise be read as part of the escape.
                     EXPECT_EQ(c.User,
                               "a\xEF\xBF\xBD"
                               "b\xEF\xBF\xBD");
                     // ed a0 80 would encode a surrogate, which UTF-8 forbids; each of its three
                     // bytes is replaced separately, giving nine bytes.
                     EXPECT_EQ(c.Group, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
                   }},
        DecodeCase{"TrailingSpaceIsFine", "{\"user\":\"u\"} \n\t\r ", "",
                   [](const Config& c) { EXPECT_EQ(c.User, "u"); }},
        DecodeCase{"TrailingTextStoresNothing", R"({"user":"u"} x)",
                   "JSON syntax error at offset 13 near \"x\": The document root must not be "
                   "followed by other values",
                   [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        DecodeCase{"SecondValue", R"({"user":"u"}{})", "JSON syntax error",
                   [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        DecodeCase{"NulAfterTheValue", std::string("{\"user\":\"u\"}\0{", 14), "NUL byte",
                   [](const Config& c) { EXPECT_EQ(c, Config{}); }},
        DecodeCase{"OptionalKeysAbsentUnlessGiven", R"({"tunnels":[{"listen":{"port":1}}]})", "",
                   [](const Config& c) {
                     EXPECT_FALSE(c.DrainTimeout);
                     EXPECT_FALSE(c.Tunnels->at(0).Listen.HandshakeFirst);
                   }},
        DecodeCase{"OptionalKeysTakeTheirValuesAndNullKeepsThem",
                   R"({"LOG":"a.log","drain-timeout":5,"drain-timeout":null,
                       "tunnels":[{"listen":{"handshake-first":false,"idle-timeout":0}}]})",
                   "",
                   [](const Config& c) {
                     EXPECT_EQ(c.Log, "a.log");
                     // The null that follows 5 in the same object does not clear it.
                     EXPECT_EQ(c.DrainTimeout, 5);
                     EXPECT_EQ(c.Tunnels->at(0).Listen.HandshakeFirst, false);
                     EXPECT_EQ(c.Tunnels->at(0).Listen.IdleTimeout, 0);
                   }},
        DecodeCase{"OptionalKeyOfTheWrongKind",
                   R"({"tunnels":[{"listen":{"max-connections":1.5}}]})",
                   "field tunnels[0].listen.max-connections: expected a signed 32-bit integer",
                   [](const Config& c) { EXPECT_FALSE(c.Tunnels->at(0).Listen.MaxConnections); }},
        DecodeCase{"Unterminated", R"({"user":"u")", "JSON syntax error"},
        DecodeCase{"RawControlCharacter", "{\"user\":\"a\tb\"}", "JSON syntax error"},
        DecodeCase{"Empty", "", "JSON syntax error"},
        DecodeCase{"DeepNestingInSkippedMember",
                   "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeInto, KeepsWhatTheTextDoesNotName) {
  Config config;
  config.User = "kept";
  config.Tunnels = std::vector<Tunnel>(1);
  // Set by hand on tunnel 0, which the one-element list in the text then meets in place; a decoder
  // that built new tunnels would lose it.
  config.Tunnels->at(0).Connect.CADatas = std::vector<CertItem>{{"f", "pem"}};
  ASSERT_FALSE(decodeConfig(R"({"tunnels":[{"listen":{"port":3}}]})", config));
  EXPECT_EQ(config.User, "kept");
  EXPECT_EQ(config.Tunnels->at(0).Listen.Port, 3);
  EXPECT_EQ(config.Tunnels->at(0).Connect.CADatas->at(0).CertPem, "pem");
}

TEST(DecodeWritten, SameRulesWithoutThePemFields) {
  written::Config config;
  const Status err = decodeWrittenConfig(
      R"({"Tunnels":[{"listen":{"certs":[{"cert":"c","cert_pem":"x","PASSPHRASE":"p"}],
          "ca_pem":[1],"port":"1"}}]})",
      config);
  ASSERT_TRUE(err);
  // ca_pem comes earlier and holds a number, yet the error names port: ca_pem was skipped like an
  // unknown member.
  EXPECT_NE(err->text.find("tunnels[0].listen.port"), std::string::npos) << err->text;
  // The certificate entry was stored although the port after it failed, and PASSPHRASE matched in
  // upper case.
  const auto& pair = config.Tunnels->at(0).Listen.Certs->at(0);
  EXPECT_EQ(pair.CertFile, "c");
  EXPECT_EQ(pair.Passphrase, "p");
}

}  // namespace
}  // namespace corvex::config
