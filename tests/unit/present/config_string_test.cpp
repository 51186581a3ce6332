// Text forms of the configuration records: indented JSON and the brace form.
#include "config/config_string.hpp"

#include <gtest/gtest.h>

namespace corvex::config {
namespace {

// The brace form copies strings raw, without quotes or escapes: Addr "::1" after its colon reads
// Addr:::1, and Custom keeps its quote, ampersand and %s. List elements are parted by one space
// only, so "c 1.pem" and "c2.pem" can't be told from three names.
TEST(BraceForm, WrittenRecordWithEveryValueKind) {
  written::Config record;
  record.User = "u";
  written::Tunnel tunnel;
  tunnel.Listen.Addr = "::1";
  tunnel.Listen.Port = -5;
  tunnel.Listen.Certs = {{"a.pem", "a.key", "****"}};
  tunnel.Listen.CACerts = std::vector<std::string>{"c 1.pem", "c2.pem"};
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.Custom = "\"&%s";
  record.Tunnels = {tunnel};
  EXPECT_EQ(braceForm(record),
            "{User:u Group: Tunnels:[{"
            "Listen:{Addr:::1 Port:-5 Certs:[{CertFile:a.pem KeyFile:a.key Passphrase:****}] "
            "ClientAuth: ClientVerify: CACerts:[c 1.pem c2.pem] Custom:} "
            "Connect:{Addr: Port:0 Timeout:0 ConnectTLS:true ServerName: Certs:[] "
            "ServerVerify: CACerts:[] Custom:\"&%s}}]}");
}

// Here a pair has five fields, filled by position: both file names, both PEM texts, then the pass
// phrase. The written form above has only three.
TEST(BraceForm, FullRecordCarriesPemFields) {
  Config record;
  Tunnel tunnel;
  tunnel.Listen.Certs = {{"c", "k", "CERT", "KEY", "pw"}};
  tunnel.Connect.CADatas = {{{"ca.pem", "PEM"}}};
  record.Tunnels = {tunnel};
  const std::string brace = braceForm(record);
  EXPECT_NE(brace.find("Certs:[{CertFile:c KeyFile:k CertPem:CERT KeyPem:KEY Passphrase:pw}]"),
            std::string::npos)
      << brace;
  EXPECT_NE(brace.find("CADatas:[{CertFile:ca.pem CertPem:PEM}]"), std::string::npos) << brace;
  EXPECT_EQ(braceForm(Config{}), "{User: Group: Tunnels:[]}");
}

TEST(BraceForm, OptionalKeysOnlyWhenPresent) {
  Config record;
  // Zero is a present value, so it must be printed; only an optional that holds nothing leaves its
  // key out, as the search for "Log" shows.
  record.DrainTimeout = 0;
  record.Tunnels = std::vector<Tunnel>(1);
  record.Tunnels->at(0).Listen.HandshakeFirst = true;
  const std::string brace = braceForm(record);
  EXPECT_NE(brace.find("{User: Group: DrainTimeout:0 Tunnels:"), std::string::npos) << brace;
  EXPECT_NE(brace.find("Custom: HandshakeFirst:true}"), std::string::npos) << brace;
  EXPECT_EQ(brace.find("Log"), std::string::npos) << brace;
}

TEST(ConfigString, IndentsFullRecordByFourSpaces) {
  Config record;
  record.User = "a<b";
  Tunnel tunnel;
  tunnel.Listen.Certs = {{"c", "k", "", "L1\nL2", "pw"}};
  record.Tunnels = {tunnel};
  const std::string text = record.String();
  // The 34 bytes end inside the second key, so they cover the first indentation, the escaped "<"
  // and the start of the next line.
  EXPECT_EQ(text.substr(0, 34), "{\n    \"user\": \"a\\u003cb\",\n    \"gro");
  // The 24 spaces are six levels of four: record, tunnel list, tunnel, listen side, certificate
  // list, pair. The line feed in the value stays an escape, so the value keeps to one line.
  EXPECT_NE(text.find("\n                        \"key_pem\": \"L1\\nL2\",\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
}  // namespace corvex::config
