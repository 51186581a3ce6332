// The configuration display: decoded as written, lists filled, pass phrases masked.
#include "present/show_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "config/json_decode.hpp"
#include "core/exit_status.hpp"
#include "report/messages.hpp"
#include "support/temp_dir.hpp"

namespace corvex::present {
namespace {

config::written::Config decode(const std::string& json) {
  config::written::Config written;
  const Status status = config::decodeWrittenConfig(json, written);
  // The check doesn't stop the test, so a failed decode still returns the record as far as it was
  // filled. The error text is read only when the check fails, which is when status holds one.
  EXPECT_FALSE(status) << status->text;
  return written;
}

std::string stripEscapes(const std::string& s) {
  return std::regex_replace(s, std::regex("\33\\[[0-9;]*m"), "");
}

TEST(ConfigDisplay, ShowsTheWrittenFormInPlainLayout) {
  const std::string file = R"({"user": "u", "tunnels": [{
      "listen": {"Address": "127.0.0.1", "port": 8443, "ca": null, "unknown": 1,
                 "certs": [{"cert": "a.pem", "key": "a.key", "key_pem": "SECRET",
                            "passphrase": "  abcdef "}],
                 "custom": "min=1.2&x\ty"},
      "connect": {"address": "::1", "port": 80, "tls": true,
                  "certs": [{"passphrase": "   "}, {"passphrase": ""}, {"passphrase": "\u00e91"}]}}]})";
  EXPECT_EQ(configDisplay(decode(file), "dir/corvex.json", false, true),
            R"(Configuration file: dir/corvex.json
{
    "user": "u",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [
                    {
                        "cert": "a.pem",
                        "key": "a.key",
                        "passphrase": "*********"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": "min=1.2&x\ty"
            },
            "connect": {
                "address": "::1",
                "port": 80,
                "timeout": 0,
                "tls": true,
                "server-name": "",
                "certs": [
                    {
                        "cert": "",
                        "key": "",
                        "passphrase": "   "
                    },
                    {
                        "cert": "",
                        "key": "",
                        "passphrase": ""
                    },
                    {
                        "cert": "",
                        "key": "",
                        "passphrase": "***"
                    }
                ],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
)");
}

TEST(ConfigDisplay, PassphraseOptionShowsThemAsWritten) {
  const std::string file =
      R"({"tunnels": [{"listen": {"certs": [{"passphrase": " pw "}]},
                       "connect": {"certs": [{"passphrase": "\u00e91"}]}}]})";
  const std::string shown = configDisplay(decode(file), "c.json", true, true);
  EXPECT_NE(shown.find(R"("passphrase": " pw ")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"passphrase\": \"\u00e91\""), std::string::npos) << shown;
  // Nothing else in this record contains a star, so finding one would mean that some pass phrase
  // was masked.
  EXPECT_EQ(shown.find('*'), std::string::npos) << shown;
}

// A route's connect side is shown like the tunnel's own: its pass phrases
// masked, its absent lists shown empty.
TEST(ConfigDisplay, RoutesAreShownLikeConnectSides) {
  // The route sits inside the listen side, so masking has to go down into it as well as into the
  // tunnel's own connect side.
  const std::string file =
      R"({"tunnels": [{"listen": {"routes": [{"server-names": ["a.example"],
                       "connect": {"tls": true, "certs": [{"passphrase": "secret"}]}}]}}]})";
  const std::string shown = configDisplay(decode(file), "c.json", false, true);
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // Six stars for the six bytes of the pass phrase show that it was masked and not just left out.
  EXPECT_NE(shown.find(R"("passphrase": "******")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("server-names": [)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("passthrough"), std::string::npos) << shown;  // absent stays absent
}

// Inside a tunnel an absent list is shown as [], but a missing tunnel list stays null, so it can
// be told from one that was written empty.
TEST(ConfigDisplay, MissingTunnelsStayNull) {
  EXPECT_EQ(configDisplay(decode(R"({"group": "g"})"), "c.json", false, true),
            "Configuration file: c.json\n{\n    \"user\": \"\",\n    \"group\": \"g\",\n"
            "    \"tunnels\": null\n}\n");
}

TEST(ConfigDisplay, ColouredFormHasHeadingAndOneMoreEmptyLine) {
  const config::written::Config record = decode(R"({"tunnels": [{}]})");
  const std::string plain = configDisplay(record, "c.json", false, true);
  const std::string coloured = configDisplay(record, "c.json", false, false);
  // Cuts out the first line with its line feed. Without a line feed, find gives npos, which wraps
  // to 0 when 1 is added, and the check then fails on an empty string.
  EXPECT_EQ(coloured.substr(0, coloured.find('\n') + 1),
            "\33[1;1mConfiguration file: \33[0m\33[38;5;19mc.json\33[0m\n");
  EXPECT_EQ(stripEscapes(coloured), plain + "\n");
}

// The file is read again at display time; each way that second reading can
// fail gives status 3, names the configuration path and shows nothing.
TEST(ShowConfig, FailuresGiveStatusThree) {
  const test::TempDir dir;
  // No file may be written under this name, since the case depends on the read failing.
  const std::string missing = dir.file("missing.json");
  const std::string badInclude = dir.write("include.json", "{\n%gone.json\n}\n");
  // This is valid JSON with a string where a list is wanted, so it gets past reading and
  // preprocessing and fails only in decoding.
  const std::string badJson = dir.write("kind.json", "{\"tunnels\": \"many\"}\n");
  // ContainsRegex also accepts a match inside a longer text, so ^ and $ are needed to bind the
  // pattern to the whole message. The nine spaces before "Error:" are as wide as "ABORTED: ".
  const struct {
    std::string path;
    std::string pattern;
  } cases[] = {
      {missing,
       "^ABORTED: Failed to read configuration file: .*/missing\\.json\\.\n"
       "         Error: .*missing\\.json.*\\.\n$"},
      {badInclude,
       "^ABORTED: Failed to preprocess configuration file: .*/include\\.json\\.\n"
       "         Error: .*gone\\.json.*\\.\n$"},
      {badJson,
       "^ABORTED: Failed to parse configuration file: .*/kind\\.json\\.\n"
       "         Error: .*tunnels.*\\.\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    const MaybeFailure failed = showConfig(c.path, false, true);
    // The capture has to end before the ASSERT below, which leaves the function on failure and
    // would otherwise keep standard output captured for the tests that follow.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Guards the dereferences below: without a failure there is no status or text to look at.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, kExitConfigFile);
    EXPECT_THAT(report::formatFailure(*failed, true), testing::ContainsRegex(c.pattern));
  }
}

}  // namespace
}  // namespace corvex::present
