// Encoding: field order, null against [], layouts, round trip.
#include "config/json_encode.hpp"

#include <gtest/gtest.h>

#include "config/config_string.hpp"
#include "config/json_decode.hpp"

namespace corvex::config {
namespace {

// Encodes configurations built in memory and compares the JSON with literal text, by whole
// document where the layout matters and by fragment where only some keys do. Later tests feed the
// text back through the decoder, so the two sides have to agree on absent, empty and zero values.
// This sample serves both the exact compact text and the round trip; a changed field here needs
// the expected string changed too.
Config sampleConfig() {
  Config config;
  config.User = "u";
  Tunnel tunnel;
  tunnel.Listen.Port = 443;
  // An empty list that is present must come out as [], while the connect side's list, left unset,
  // comes out as null.
  tunnel.Listen.CACerts = std::vector<std::string>{};
  tunnel.Listen.Certs = std::vector<CertKeyPair>{{"c.pem", "k.pem", "", "L1\nL2\n", "p"}};
  tunnel.Connect.Timeout = -5;
  tunnel.Connect.ConnectTLS = true;
  config.Tunnels = std::vector<Tunnel>{tunnel};
  return config;
}

// The expected text also fixes the order of the keys, so moving a field in the encoder fails here
// even though a JSON reader would accept the result.
TEST(EncodeConfig, CompactWritesEveryFieldInOrder) {
  EXPECT_EQ(encodeConfig(Config{}), R"({"user":"","group":"","tunnels":null})");
  EXPECT_EQ(encodeConfig(sampleConfig()),
            R"({"user":"u","group":"","tunnels":[{"listen":{"address":"","port":443,)"
            R"("certs":[{"cert":"c.pem","key":"k.pem","cert_pem":"","key_pem":"L1\nL2\n",)"
            R"("passphrase":"p"}],"client-auth":"","client-verify":"","ca":[],"ca_pem":null,)"
            R"("custom":""},"connect":{"address":"","port":0,"timeout":-5,"tls":true,)"
            R"("server-name":"","certs":null,"server-verify":"","ca":null,"ca_pem":null,)"
            R"("custom":""}}]})");
}

// The written:: types have a layout of their own: the inline PEM lists that the compact test shows
// as ca_pem do not appear here. The unit is repeated once per nesting level, so the entries of
// "ca", five levels deep, get five spaces. An empty list stays on one line as [].
TEST(EncodeConfig, IndentedLayout) {
  written::Config config;
  config.Group = "g";
  config.Tunnels = std::vector<written::Tunnel>(1);
  config.Tunnels->at(0).Listen.CACerts = std::vector<std::string>{"a", "b"};
  config.Tunnels->at(0).Listen.Certs = std::vector<written::CertKeyPair>{};
  EXPECT_EQ(encodeWrittenConfig(config, " "),
            "{\n"
            " \"user\": \"\",\n"
            " \"group\": \"g\",\n"
            " \"tunnels\": [\n"
            "  {\n"
            "   \"listen\": {\n"
            "    \"address\": \"\",\n"
            "    \"port\": 0,\n"
            "    \"certs\": [],\n"
            "    \"client-auth\": \"\",\n"
            "    \"client-verify\": \"\",\n"
            "    \"ca\": [\n"
            "     \"a\",\n"
            "     \"b\"\n"
            "    ],\n"
            "    \"custom\": \"\"\n"
            "   },\n"
            "   \"connect\": {\n"
            "    \"address\": \"\",\n"
            "    \"port\": 0,\n"
            "    \"timeout\": 0,\n"
            "    \"tls\": false,\n"
            "    \"server-name\": \"\",\n"
            "    \"certs\": null,\n"
            "    \"server-verify\": \"\",\n"
            "    \"ca\": null,\n"
            "    \"custom\": \"\"\n"
            "   }\n"
            "  }\n"
            " ]\n"
            "}");
  // The same unit rule holds for encodeConfig: with four spaces, top-level keys are indented by
  // exactly four.
  EXPECT_EQ(encodeConfig(Config{}, "    "),
            "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
}

TEST(EncodeConfig, OptionalKeysOnlyWhenPresent) {
  Config config;
  config.Metrics = "127.0.0.1:9100";
  config.Tunnels = std::vector<Tunnel>(1);
  // Set to false on purpose: what decides whether the key is written is that the option holds a
  // value, not that the value is true.
  config.Tunnels->at(0).Listen.HandshakeFirst = false;
  config.Tunnels->at(0).Listen.IdleTimeout = 30;
  config.Tunnels->at(0).Connect.UserTimeout = 20;
  const std::string json = encodeConfig(config);
  // The neighbouring keys are part of the search text, which pins the place of the optional key as
  // well as its value.
  EXPECT_NE(json.find(R"("group":"","metrics":"127.0.0.1:9100","tunnels":)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("custom":"","handshake-first":false,"idle-timeout":30},"connect")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("custom":"","user-timeout":20}}]})"), std::string::npos) << json;
  // Unset options leave no trace, not even a null. The bare names are searched without a side, so
  // a stray key under listen or connect would both be caught.
  EXPECT_EQ(json.find("drain-timeout"), std::string::npos);
  EXPECT_EQ(json.find("handshake-timeout"), std::string::npos);
  EXPECT_EQ(json.find("keepalive"), std::string::npos);
  EXPECT_EQ(json.find("proxy-from"), std::string::npos);
}

// A list key added later is left out when absent, and written (even empty)
// when present; braces show it like any list.
TEST(EncodeConfig, OptionalListOnlyWhenPresent) {
  Config config;
  config.Tunnels = std::vector<Tunnel>(2);
  config.Tunnels->at(0).Listen.ProxyFrom = Items<std::string>{"10.0.0.0/8", "::1"};
  config.Tunnels->at(1).Listen.ProxyFrom = Items<std::string>{};
  const std::string json = encodeConfig(config);
  EXPECT_NE(json.find(R"("custom":"","proxy-from":["10.0.0.0/8","::1"]})"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("custom":"","proxy-from":[]})"), std::string::npos) << json;
  EXPECT_NE(braceForm(config).find("ProxyFrom:[10.0.0.0/8 ::1]"), std::string::npos)
      << braceForm(config);
  Config decoded;
  // An explicit null reads as absent, not as an empty list, so the option must hold no value
  // afterwards.
  ASSERT_FALSE(decodeConfig(R"({"tunnels":[{"listen":{"proxy-from":null}}]})", decoded));
  EXPECT_FALSE(decoded.Tunnels->at(0).Listen.ProxyFrom);
  // A value of the wrong kind is refused, and the message gives the full path to the field, with
  // the tunnel's index counted from 0.
  const Status wrong = decodeConfig(R"({"tunnels":[{"listen":{"proxy-from":"x"}}]})", decoded);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->text,
            "cannot decode field tunnels[0].listen.proxy-from: expected a list, found a string");
}

// The keys read from a ticket key file are secret: the path is written, the
// keys never, so the file a launch hands over holds none.
TEST(EncodeConfig, TicketKeysShowTheirPathOnly) {
  Config config;
  config.Tunnels = std::vector<Tunnel>(1);
  config.Tunnels->at(0).Listen.TicketKeys = "/etc/corvex/tickets";
  TicketKey key;
  // Each key part is filled with one repeated letter, so a part copied as raw text into any output
  // shows up as a run of that letter.
  key.name.fill('N');
  key.macKey.fill('M');
  key.cipherKey.fill('C');
  config.Tunnels->at(0).Listen.TicketKeyList = {key};
  const std::string json = encodeConfig(config);
  EXPECT_NE(json.find(R"("custom":"","ticket-keys":"/etc/corvex/tickets"},"connect")"),
            std::string::npos)
      << json;
  // The JSON is not the only text made from a configuration; the brace form and String() must keep
  // the keys out as well.
  for (const std::string& text : {json, braceForm(config), config.String()}) {
    EXPECT_EQ(text.find("NNNN"), std::string::npos) << text;
    EXPECT_EQ(text.find("MMMM"), std::string::npos) << text;
    EXPECT_EQ(text.find("CCCC"), std::string::npos) << text;
  }
  Config decoded;
  ASSERT_FALSE(decodeConfig(json, decoded));
  EXPECT_EQ(decoded.Tunnels->at(0).Listen.TicketKeys, "/etc/corvex/tickets");
  // Decoding restores the path but no keys, so whoever reads this JSON has to get them another
  // way.
  EXPECT_TRUE(decoded.Tunnels->at(0).Listen.TicketKeyList.empty());
}

TEST(EncodeConfig, RoundTripsThroughTheDecoder) {
  Config config = sampleConfig();
  // Markup characters, the line separator U+2028 and a control byte: whatever form the encoder
  // gives them, the decoder must return the same bytes.
  config.Group = "<&>\xE2\x80\xA8\x01";
  config.Tunnels->at(0).Connect.CADatas = std::vector<CertItem>{{"ca.pem", "-----BEGIN-----\n"}};
  // The smallest 32-bit int, written as a subtraction because 2147483648 does not fit an int and
  // negating it would give a wider type.
  config.Tunnels->at(0).Listen.Port = -2147483647 - 1;
  // Zero and, below, -1 are values in their own right; losing either on the way would turn a set
  // option into an absent or different one.
  config.Tunnels->at(0).Listen.HandshakeTimeout = 0;
  config.Tunnels->at(0).Listen.KeepAlive = 60;
  config.Tunnels->at(0).Connect.KeepAlive = -1;
  config.Tunnels->at(0).Listen.AcceptProxy = true;
  config.Tunnels->at(0).Listen.ProxyFrom = Items<std::string>{"192.0.2.0/24"};
  config.Tunnels->at(0).Listen.Unix = "/run/a.sock";
  config.Tunnels->at(0).Listen.UnixMode = "0660";
  config.Tunnels->at(0).Connect.ProxyProtocol = "v2";
  config.Tunnels->at(0).Connect.Unix = "/run/b.sock";
  config.Tunnels->at(0).Connect.SessionReuse = true;
  config.Log = "/var/log/corvex.log";
  // Indentation must not carry meaning, so each unit has to decode to an equal configuration.
  for (const std::string_view unit : {"", " ", "    "}) {
    Config decoded;
    ASSERT_FALSE(decodeConfig(encodeConfig(config, unit), decoded));
    // Comparing whole configurations lets one check cover all the fields set above; a new option
    // is covered only once it is given a value here.
    EXPECT_EQ(decoded, config);
  }
}

}  // namespace
}  // namespace corvex::config
