/*
 * Checks how certificate, key and CA files named in a configuration are read into it, at start and
 * on reload. At start, paths are resolved against the configuration's directory, texts are stored
 * beside them, and an encrypted key may lead to prompts; a failure returns something the caller
 * aborts on. A reload works on one tunnel with the paths and pass phrases already held, does not
 * prompt, and hands its problems back as a list. Cases that abort run in a child process, where
 * status and output can be compared exactly.
 */
#include "tls/load_files.hpp"

#include <gtest/gtest.h>

#include "platform/stdio.hpp"
#include "report/messages.hpp"
#include "support/certs.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace corvex::tls {
namespace {

TEST(ResolveCertPath, SlashRulesAgainstTheConfigurationDirectory) {
  struct Case {
    std::string path, configPath, resolved;
  };
  // Relative paths are joined to the configuration's directory and tidied: ../x.pem under
  // /etc/tunnels gives /etc/x.pem. Absolute paths come back untouched, doubled slashes included.
  // With a bare site.json there is no directory to climb out of, so ../a.pem stays. A drive letter
  // has no meaning here, so c:\keys\a.pem is treated as relative.
  const Case cases[] = {
      {"keys/a.pem", "/etc/tunnels/site.json", "/etc/tunnels/keys/a.pem"},
      {"/srv/k.pem", "/etc/tunnels/site.json", "/srv/k.pem"},
      {"/srv//./k.pem", "/etc/tunnels/site.json", "/srv//./k.pem"},
      {"../x.pem", "/etc/tunnels/site.json", "/etc/x.pem"},
      {"./keys//a.pem", "site.json", "keys/a.pem"},
      {"../a.pem", "site.json", "../a.pem"},
      {"c:\\keys\\a.pem", "conf/site.json", "conf/c:\\keys\\a.pem"},
      {"a.pem", "/site.json", "/a.pem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveCertPath(c.path, c.configPath), c.resolved) << c.path << " " << c.configPath;
  }
}

const report::Reporter kMono(true);
// Comes from kMono, so it must be declared after it: globals in one source file are initialised in
// order of declaration.
const Notices kNotices = kMono.notices();

// Leaves CertPem and KeyPem empty, so text found there later was put there by the loader.
config::CertKeyPair entry(const std::string& cert, const std::string& key,
                          const std::string& passphrase = "") {
  config::CertKeyPair e;
  e.CertFile = cert;
  e.KeyFile = key;
  e.Passphrase = passphrase;
  return e;
}

// The addresses and ports reappear in the expected warnings as the tunnel's name. TLS towards the
// connect side stays off unless a case turns it on.
config::Tunnel tunnelWith(std::vector<config::CertKeyPair> listenCerts) {
  config::Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  t.Listen.Certs = std::move(listenCerts);
  return t;
}

// Shares two self-signed pairs and an encrypted copy of the server's key; `encrypted` holds the
// path of that copy, not its text. The key is chosen to refuse the listed answers, because a wrong
// pass phrase can occasionally fit the padding and would then give a different error.
class LoadFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    factory = new test::CertFactory();
    server = new test::CertFiles(factory->makeSelfSigned("server", "localhost", {}));
    other = new test::CertFiles(factory->makeSelfSigned("other", "localhost", {}));
    // The cases below need every wrong answer they give to be refused as incorrect.
    encrypted = new std::string(factory->encryptKeyLegacyRefusing(
        *server, "aes256", "right", {"", "stale", "wrong", "x", "a", "b", "c"}));
  }
  static void TearDownTestSuite() {
    delete encrypted;
    delete other;
    delete server;
    delete factory;
  }

  // The configuration file sits in the certificates' directory, so the
  // entries can name their files relatively.
  std::string configPath() const { return factory->dir().file("corvex.json"); }
  // Without a slash rfind gives npos, and adding one wraps to 0, so a bare name comes back whole.
  static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // A prompt that gives the answers in turn and writes each prompt to the
  // standard error, so the order of prompts and warnings can be checked.
  PasswordPrompt answering(std::vector<std::string> answers) {
    // The lambda owns a copy of the answers and a counter, and is mutable so that the counter
    // advances from call to call.
    return [answers, next = std::size_t(0)](const std::string& prompt) mutable {
      platform::writeStderr("PROMPT " + prompt + "\n");
      // When the answers run out each call reports an error, yet the loader keeps asking up to its
      // limit, as the case without answers shows.
      if (next >= answers.size()) return PasswordAnswer{"", Error{"end of input"}};
      return PasswordAnswer{answers[next++], std::nullopt};
    };
  }

  // Runs the load in a child process because abort ends the process it is called in, which would
  // otherwise be the test itself.
  test::ChildResult loadInChild(config::Config& config, std::vector<std::string> answers = {}) {
    return test::runInChild(
        [&] {
          if (MaybeFailure failed = loadFiles(config, configPath(), kNotices, answering(answers))) {
            kMono.abort(*failed);
          }
          // Reached only if the load reported no failure, so this word on standard output tells
          // success from an abort.
          platform::writeStdout("loaded\n");
        },
        {}, std::chrono::seconds(20));
  }

  static inline test::CertFactory* factory = nullptr;
  static inline test::CertFiles* server = nullptr;
  static inline test::CertFiles* other = nullptr;
  static inline std::string* encrypted = nullptr;
};

TEST_F(LoadFilesTest, FillsPathsTextsAndCaListsWithoutTouchingPlainConnectSides) {
  config::Config config;
  config.Tunnels.emplace();
  // The blank and tab around the path must be trimmed before it is resolved, while the stored path
  // comes out clean.
  config::Tunnel t =
      tunnelWith({entry(" " + name(server->certPath) + "\t", name(server->keyPath))});
  // The surrounding blanks are kept in the record: the loader may interpret the value but must not
  // rewrite it.
  t.Listen.ClientAuth = " Required ";
  t.Listen.CACerts = {name(server->certPath)};
  // Old content that has to be replaced by the text of the CA file, not extended with it.
  t.Listen.CADatas = std::vector<config::CertItem>{config::CertItem{"stale", "stale"}};
  t.Connect.Certs = {entry("missing.crt", "missing.key")};  // tls is off: never read
  t.Connect.CACerts = {"missing-ca.crt"};
  // Pushes a copy, so t keeps its original connect side and can serve as the expected value below.
  config.Tunnels->push_back(t);
  config::Tunnel second = tunnelWith({});
  second.Connect.ConnectTLS = true;
  // An absolute path with the right pass phrase already in place, so the key opens without a
  // question.
  second.Connect.Certs = {entry(server->certPath, *encrypted, "right")};
  config.Tunnels->push_back(second);

  testing::internal::CaptureStderr();
  // The prompt would write to standard error if it were called, so the empty capture rules out
  // prompts as well as warnings.
  EXPECT_FALSE(loadFiles(config, configPath(), kNotices, answering({})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const config::TCPListen& listen = (*config.Tunnels)[0].Listen;
  EXPECT_EQ((*listen.Certs)[0].CertFile, server->certPath);
  EXPECT_EQ((*listen.Certs)[0].KeyFile, server->keyPath);
  EXPECT_EQ((*listen.Certs)[0].CertPem, server->certPem());
  EXPECT_EQ((*listen.Certs)[0].KeyPem, server->keyPem());
  EXPECT_EQ(listen.ClientAuth, " Required ");
  EXPECT_EQ(*listen.CACerts, std::vector<std::string>{server->certPath});
  EXPECT_EQ(*listen.CADatas,
            (std::vector<config::CertItem>{{server->certPath, server->certPem()}}));
  EXPECT_EQ((*config.Tunnels)[0].Connect, t.Connect);
  const config::TCPConnect& connect = (*config.Tunnels)[1].Connect;
  // The text is stored still encrypted, with the pass phrase beside it, so whoever uses the entry
  // later needs both.
  EXPECT_EQ((*connect.Certs)[0].KeyPem, test::readFile(*encrypted));
  EXPECT_EQ((*connect.Certs)[0].Passphrase, "right");
  // A side without CA files gets an empty list, not an absent one, which is why it can be
  // dereferenced here.
  EXPECT_EQ(*connect.CADatas, std::vector<config::CertItem>{});
  EXPECT_EQ(*(*config.Tunnels)[1].Listen.CADatas, std::vector<config::CertItem>{});
}

TEST_F(LoadFilesTest, PromptedPassPhraseIsStored) {
  config::Config config;
  // The stored phrase is tried first without asking. It fails, then wrong fails and right
  // succeeds, which makes two prompts for three attempts.
  config.Tunnels = {tunnelWith({entry(server->certPath, name(*encrypted), "stale")})};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loadFiles(config, configPath(), kNotices, answering({"wrong", "right"})));
  // The prompt shows the key's path as the configuration wrote it, not the resolved one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PROMPT Enter " + name(*encrypted) +
                                                        " pass phrase: \nPROMPT Enter " +
                                                        name(*encrypted) + " pass phrase: \n");
  EXPECT_EQ((*(*config.Tunnels)[0].Listen.Certs)[0].Passphrase, "right");
}

// Each case ends the process: the warnings, in order, then the abort.
TEST_F(LoadFilesTest, FailedTunnelsWarnInOrderAndAbortWithStatusTwo) {
  const std::string abort = "ABORTED: Failed read certiticate or private key files.\n";
  const std::string keyName = name(*encrypted);
  const std::string prompt = "PROMPT Enter " + keyName + " pass phrase: \n";
  const std::string tunnelName = "<127.0.0.1:8443 -> 127.0.0.1:80>";
  struct Case {
    std::string name;
    config::Tunnel tunnel;
    std::vector<std::string> answers;
    std::string err;
  };
  // The certificate and key are fine, so the missing CA list is the only cause of failure. The
  // padded, capitalised value must still be recognised as requiring one.
  config::Tunnel needsCa = tunnelWith({entry(server->certPath, server->keyPath)});
  needsCa.Listen.ClientAuth = " Required ";
  config::Tunnel badCa = tunnelWith({});
  // One good file, one readable file without a certificate and one blank path. The two bad ones
  // give different warnings, which shows that the list is read to its end.
  badCa.Listen.CACerts = {server->certPath, server->keyPath, " "};
  config::Tunnel client = tunnelWith({});
  client.Connect.ConnectTLS = true;
  // The missing key file gives two warnings: one for the failed read, then one for pairing the
  // certificate with the empty key text.
  client.Connect.Certs = {entry(server->certPath, "absent.key")};
  // Three prompts are the limit, whether the answers are wrong or absent. A key that does not
  // belong to the certificate fails without a prompt, since no pass phrase could mend it. A blank
  // certificate path warns twice, once as required and once when the empty text is paired.
  const Case cases[] = {
      {"three wrong answers",
       tunnelWith({entry(server->certPath, keyName)}),
       {"a", "b", "c"},
       prompt + prompt + prompt + "WARNING: Failed to load server certificate: " +
           server->certPath + ".\n         Error: x509: decryption password incorrect.\n" + abort},
      {"empty answers are not stored",
       tunnelWith({entry(server->certPath, keyName)}),
       {},
       prompt + prompt + prompt + "WARNING: Failed to load server certificate: " +
           server->certPath + ".\n         Error: x509: decryption password incorrect.\n" + abort},
      {"key of another certificate",
       tunnelWith({entry(other->certPath, server->keyPath)}),
       {},
       "WARNING: Failed to load server certificate: " + other->certPath +
           ".\n         Error: private key does not match public key.\n" + abort},
      {"blank certificate path",
       tunnelWith({entry(" ", server->keyPath)}),
       {},
       "WARNING: The server certificate file is required: 0:" + tunnelName +
           " - 0.\nWARNING: Failed to load server certificate:  .\n         Error: no "
           "certificate found in the certificate PEM data.\n" +
           abort},
      {"CA required",
       needsCa,
       {},
       "WARNING: The CA certificate is required to validate client certificates: 0:" + tunnelName +
           ".\n" + abort},
      {"CA files",
       badCa,
       {},
       "WARNING: Falied to load CA certificate file: " + server->keyPath +
           ".\nWARNING: Failed to read CA certificate file: .\n         Error: open: No such "
           "file or directory.\n" +
           abort},
      {"client side",
       client,
       {},
       "WARNING: Failed to read client private key file: " + factory->dir().file("absent.key") +
           ".\n         Error: open " + factory->dir().file("absent.key") +
           ": No such file or directory.\nWARNING: Failed to load client certificate: " +
           server->certPath + ".\n         Error: no private key found in the key PEM data.\n" +
           abort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    // The second tunnel is broken too, but is never looked at.
    config.Tunnels = {c.tunnel, tunnelWith({entry("", "")})};
    const auto result = loadInChild(config, c.answers);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
    // The abort writes only a newline to standard output, so the word printed after a successful
    // load is absent.
    EXPECT_EQ(result.out, "\n");
  }
}

TEST_F(LoadFilesTest, PassingCasesOfTheKeyPairTrial) {
  struct Case {
    std::string name;
    config::CertKeyPair entry;
    std::vector<std::string> answers;
    std::string err;
  };
  const std::string prompt = "PROMPT Enter " + *encrypted + " pass phrase: \n";
  // In the second row the empty stored phrase is tried first, then x, then right, so the third
  // attempt opens the key after two prompts. The third row has a pass phrase for a key that needs
  // none, which is ignored. Prompts show a full path here because the entries give one.
  const Case cases[] = {
      {"right pass phrase in the file", entry(server->certPath, *encrypted, "right"), {}, ""},
      {"third call succeeds", entry(server->certPath, *encrypted), {"x", "right"}, prompt + prompt},
      {"unencrypted key with a pass phrase", entry(server->certPath, server->keyPath, "p"), {}, ""},
      {"request needs no CA", entry(server->certPath, server->keyPath), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    // No CA files are set in these cases. Asking for a client certificate with request is allowed
    // without them, unlike requiring one.
    config.Tunnels = {tunnelWith({c.entry})};
    (*config.Tunnels)[0].Listen.ClientAuth = "request";
    const auto result = loadInChild(config, c.answers);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "loaded\n");
  }
}

// A reload reads the files again from the paths the running record holds,
// with the pass phrases it holds, and never asks.
TEST_F(LoadFilesTest, ReloadReadsHeldPathsWithHeldPassPhrases) {
  // A directory of its own, because the files are overwritten below and the fixture's shared ones
  // must stay as they are.
  test::TempDir dir;
  const std::string certPath = dir.write("live.crt", other->certPem());
  const std::string keyPath = dir.write("live.key", other->keyPem());
  // The record holds paths but no texts, so what is found after the reload must have been read by
  // it.
  config::Tunnel running = tunnelWith({entry(certPath, keyPath)});
  running.Listen.CACerts = {certPath};
  running.Connect.ConnectTLS = true;
  running.Connect.Certs = {entry(server->certPath, *encrypted, "right")};
  // Texts given without a path, as in a configuration handed straight to the
  // background process, stay as they are.
  config::CertKeyPair inline_ = entry(" ", "");
  inline_.CertPem = server->certPem();
  inline_.KeyPem = server->keyPem();
  running.Connect.Certs->push_back(inline_);
  running.Connect.CADatas = std::vector<config::CertItem>{{"", "CA"}};

  // Certificate and key are both replaced under their old paths. Changing only one would leave a
  // pair that does not match and the reload would fail.
  dir.write("live.crt", server->certPem());
  dir.write("live.key", server->keyPem());
  std::vector<Notice> problems;
  ASSERT_TRUE(reloadTunnelFiles(running, 0, problems));
  EXPECT_TRUE(problems.empty());
  const config::CertKeyPair& listenEntry = (*running.Listen.Certs)[0];
  EXPECT_EQ(listenEntry.CertFile, certPath);
  EXPECT_EQ(listenEntry.CertPem, server->certPem());
  EXPECT_EQ(listenEntry.KeyPem, server->keyPem());
  // The CA list names the same live.crt, so its text must be the new one as well.
  EXPECT_EQ(*running.Listen.CADatas,
            (std::vector<config::CertItem>{{certPath, server->certPem()}}));
  EXPECT_EQ((*running.Connect.Certs)[1].CertPem, server->certPem());
  // This side has no CA paths to read from, so the text it already holds is kept.
  EXPECT_EQ(*running.Connect.CADatas, (std::vector<config::CertItem>{{"", "CA"}}));
}

TEST_F(LoadFilesTest, ReloadProblemsAreCollectedNotWritten) {
  // This phrase is among those the key is known to refuse, so the exact error below can be relied
  // on.
  config::Tunnel running = tunnelWith({entry(server->certPath, *encrypted, "wrong")});
  // A key file can be read but contains no certificate, which leads to the load warning and not
  // the read warning.
  running.Listen.CACerts = {server->keyPath};
  std::vector<Notice> problems;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reloadTunnelFiles(running, 0, problems));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no prompt, no message
  // The failed key does not stop the CA files from being tried, so one reload gathers both
  // problems, key pair first.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].format, "Failed to load server certificate: %s.");
  EXPECT_EQ(problems[0].error->text, "x509: decryption password incorrect");
  EXPECT_EQ(problems[1].format, "Falied to load CA certificate file: %s.");
}

}  // namespace
}  // namespace corvex::tls
