// The --showcfg mode of the built binary on a configuration split over files.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

// Compared character by character, leading empty line included, so a new version or build number
// in the binary must be entered here too.
const std::string kMonoBanner = "\nCorvex (version 1.1, build 6137)\n";

// "\33" is the escape character in octal. Only colour sequences are removed, such as
// "\33[38;5;19m" and "\33[0m"; any other escape stays in the text and fails the comparison.
std::string stripEscapes(const std::string& s) {
  return std::regex_replace(s, std::regex("\33\\[[0-9;]*m"), "");
}

// A main file with comments and a continued line that includes the tunnel list.
class ShowConfig : public ::testing::Test {
 protected:
  // The input differs from display() on purpose: a capitalised key, comments, an include and many
  // settings left out, so the output has to come from the parsed configuration and not from a copy
  // of the files.
  void SetUp() override {
    // In the file the custom value breaks after a backslash. Joining drops the backslash, the
    // newline and the indentation of the next line, but keeps the blank before the backslash,
    // which gives "min=1.2 max=1.3".
    dir_.write("tunnel.json",
               "{\n"
               "    # the listen side\n"
               "    \"listen\": {\n"
               "        \"Address\": \"127.0.0.1\",\n"
               "        \"port\": 8443,\n"
               "        \"certs\": [{\"cert\": \"a.pem\", \"key\": \"a.key\", \"passphrase\": "
               "\"s3cr&t\"}],\n"
               "        \"custom\": \"min=1.2 \\\n"
               "                    max=1.3\"\n"
               "    },\n"
               "    \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9000}\n"
               "}\n");
    // The line starting with % is replaced by the tunnel's object, and the name on it has no
    // directory although both files live in the temporary one.
    path_ = dir_.write("corvex.json",
                       "// two files\n"
                       "{\n"
                       "    \"user\": \"nobody\",\n"
                       "    \"tunnels\": [\n"
                       "%tunnel.json\n"
                       "    ]\n"
                       "}\n");
  }

  // The extra options follow the fixed ones, so each test states only what it changes.
  RunResult show(std::vector<std::string> extra) {
    std::vector<std::string> args{"--showcfg", "--config", path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return runCorvex(args);
  }

  // The expected text in full: keys in lower case and in a fixed order, with unset ones filled in,
  // such as an empty group and a timeout of 0. A setting added to the display, or a changed
  // default, must be repeated here.
  std::string display(const std::string& passphrase) const {
    return "Configuration file: " + path_ +
           "\n"
           "{\n"
           "    \"user\": \"nobody\",\n"
           "    \"group\": \"\",\n"
           "    \"tunnels\": [\n"
           "        {\n"
           "            \"listen\": {\n"
           "                \"address\": \"127.0.0.1\",\n"
           "                \"port\": 8443,\n"
           "                \"certs\": [\n"
           "                    {\n"
           "                        \"cert\": \"a.pem\",\n"
           "                        \"key\": \"a.key\",\n"
           "                        \"passphrase\": \"" +
           passphrase +
           "\"\n"
           "                    }\n"
           "                ],\n"
           "                \"client-auth\": \"\",\n"
           "                \"client-verify\": \"\",\n"
           "                \"ca\": [],\n"
           "                \"custom\": \"min=1.2 max=1.3\"\n"
           "            },\n"
           "            \"connect\": {\n"
           "                \"address\": \"127.0.0.1\",\n"
           "                \"port\": 9000,\n"
           "                \"timeout\": 0,\n"
           "                \"tls\": false,\n"
           "                \"server-name\": \"\",\n"
           "                \"certs\": [],\n"
           "                \"server-verify\": \"\",\n"
           "                \"ca\": [],\n"
           "                \"custom\": \"\"\n"
           "            }\n"
           "        }\n"
           "    ]\n"
           "}\n";
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(ShowConfig, MonoShowsTheMergedFileWithMaskedPassphrase) {
  const RunResult result = show({"--mono"});
  EXPECT_EQ(result.status, 0) << result.err;
  // A successful display leaves the error stream empty; banner and configuration both go to
  // standard output.
  EXPECT_EQ(result.err, "");
  // display() already ends in a newline, so the one added here stands for an empty line after the
  // closing brace.
  EXPECT_EQ(result.out, kMonoBanner + "\n" + display("******") + "\n");
}

TEST_F(ShowConfig, PassphraseOptionShowsItAsWritten) {
  const RunResult result = show({"--passphrase", "--mono"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kMonoBanner + "\n" + display("s3cr&t") + "\n");
}

TEST_F(ShowConfig, ColouredFormHasTheSameTextAndOneMoreEmptyLine) {
  const RunResult result = show({"--passphrase"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The reset comes before the newline, so no colour runs over into the next line. The label and
  // the path are styled separately.
  EXPECT_NE(result.out.find("\33[1;1mConfiguration file: \33[0m\33[38;5;19m" + path_ + "\33[0m\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("\33[38;5;33m\"s3cr&t\"\33[0m"), std::string::npos) << result.out;
  // Without its colours the text ends in two newlines after display(), where the --mono form has
  // one.
  EXPECT_EQ(stripEscapes(result.out), kMonoBanner + "\n" + display("s3cr&t") + "\n\n");
}

TEST_F(ShowConfig, BrokenFileEndsWithStatusThreeAndNoDisplay) {
  // Replaces only the included file, so the error arises one level below the file named on the
  // command line. The port is a string here instead of a number.
  dir_.write("tunnel.json", "{\"listen\": {\"port\": \"8443\"}}\n");
  const RunResult result = show({"--mono"});
  // Status 3 marks a file that cannot be read as a configuration.
  EXPECT_EQ(result.status, 3);
  // rfind with position 0 can match only at the very start, so the message must be the first thing
  // on the error stream.
  EXPECT_EQ(result.err.rfind("ABORTED: ", 0), 0u) << result.err;
  EXPECT_EQ(result.out.find("Configuration file:"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace corvex::test
