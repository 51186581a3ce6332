// The binary reading certificate and key files: warnings, abort, pass phrase prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace corvex::test {
namespace {

// Starts the binary with faulty or encrypted key files and checks what it tells the user. A plain
// run is enough for the warnings, which are searched for in order. The pass phrase prompt needs a
// terminal, so a second test runs the binary on a pseudo-terminal: the test reads and types at the
// master end and watches the echo setting through the slave end. Each answer follows the same
// order, which is to wait for the prompt, wait until the echo is off, then type.
std::string tunnelJson(int listenPort, const std::string& certs, const std::string& extra = "") {
  return R"({"tunnels":[{"listen":{"address":"127.0.0.1","port":)" + std::to_string(listenPort) +
         R"(,"certs":[)" + certs + "]" + extra + R"(},"connect":{"address":"127.0.0.1","port":)" +
         std::to_string(freePort()) + "}}]}";
}

TEST(LoadFilesBinary, BrokenEntryWarnsInOrderAndEndsWithStatusTwo) {
  CertFactory factory;
  const CertFiles server = factory.makeSelfSigned("server", "localhost", {});
  const int port = freePort();
  // The configuration lies beside the certificates, and relative names in it are resolved against
  // that folder, as the full path of none.key in the expected warnings shows.
  const std::string config = factory.dir().write(
      "corvex.json",
      tunnelJson(port, R"({"cert":" ","key":"server.key"},{"cert":"server.crt","key":"none.key"})",
                 R"(,"client-auth":" Required ")"));
  const RunResult r = runCorvex({"--foreground", "--mono", "--config", config});
  // The text stops before the backend port, which tunnelJson picks itself and does not return.
  const std::string name = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:";
  EXPECT_EQ(r.status, 2);
  const std::string missingKey = factory.dir().file("none.key");
  // The first entry's cert is a single blank and is shown as written, hence two blanks before the
  // full stop. " Required " still counts as required, which brings the CA warning.
  const std::vector<std::string> expected = {
      "WARNING: The CA certificate is required to validate client certificates: 0:" + name,
      "WARNING: The server certificate file is required: 0:" + name,
      "WARNING: Failed to load server certificate:  .\n         Error: no certificate found",
      "WARNING: Failed to read server private key file: " + missingKey +
          ".\n         Error: open " + missingKey,
      "WARNING: Failed to load server certificate: server.crt.\n         Error: no private key",
      "ABORTED: Failed read certiticate or private key files.\n",
  };
  std::size_t at = 0;
  for (const auto& part : expected) {
    // Searching from the end of the previous hit enforces the order but allows other text in
    // between.
    const std::size_t found = r.err.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << r.err;
    at = found + part.size();
  }
  EXPECT_TRUE(r.err.ends_with(expected.back())) << r.err;
}

// The binary on a pseudo-terminal, as a user at a console would run it.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    std::vector<std::string> argv{corvexBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    // The child starts a new session first, because only a session leader can take the slave end
    // as its controlling terminal. If execv fails, _exit ends it with 127 without running the test
    // program's exit handlers.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(slave_, fd);
      ::close(master_);
      // execv wants a list closed by a null pointer. The entries point into argv, which must
      // outlive the call.
      std::vector<char*> pointers;
      for (auto& a : argv) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // The screen text is never cleared, so a needle that was shown earlier matches at once; to wait
  // for a repeat, search for both occurrences together.
  bool screenShows(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      // After 100 ms without output the loop goes round again to check the 20 s deadline.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool echoIsOff() const {
    // The prompt can appear before the echo is switched off, and text typed too early would show
    // on the screen. 2000 rounds of 10 ms allow 20 s.
    for (int i = 0; i < 2000; ++i) {
      termios mode{};
      if (::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO) == 0) return true;
      ::usleep(10000);
    }
    return false;
  }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Ends the run with SIGTERM and waits (bounded) for its status.
  std::optional<int> terminate() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        // Once reaped, the id may be reused, so the destructor must not signal it.
        pid_ = -1;
        // A death by signal becomes 128 plus its number, 143 for SIGTERM, and so cannot pass for a
        // normal exit with 0.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      ::usleep(10000);
    }
    // The id is kept on a timeout, which leaves the killing to the destructor.
    return std::nullopt;
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST(LoadFilesBinary, PassPhrasePromptDoesNotEchoAndTheAnswerOpensTheKey) {
  CertFactory factory;
  const CertFiles server = factory.makeSelfSigned("server", "localhost", {});
  // The program first tries the pass phrase the configuration holds (none),
  // so the empty answer must be refused as well as the wrong one.
  const std::string key =
      factory.encryptKeyLegacyRefusing(server, "des3", "Zq7-pass", {"", "wrong"});
  const std::string keyName = key.substr(key.rfind('/') + 1);
  const std::string config = factory.dir().write(
      "corvex.json", tunnelJson(freePort(), R"({"cert":"server.crt","key":")" + keyName + "\"}"));

  TerminalRun run({"--foreground", "--mono", "--config", config});
  const std::string prompt = "Enter " + keyName + " pass phrase: ";
  ASSERT_TRUE(run.screenShows(prompt)) << run.screen();
  ASSERT_TRUE(run.echoIsOff());
  run.type("wrong\n");
  // The typed line break is not echoed, so the one between the prompts comes from the program, and
  // the terminal shows it as "\r\n". A second prompt directly after it means that the wrong answer
  // was refused without a warning.
  ASSERT_TRUE(run.screenShows(prompt + "\r\n" + prompt)) << run.screen();
  // Echo is checked afresh for each prompt, as it may have been restored in between.
  ASSERT_TRUE(run.echoIsOff());
  run.type("Zq7-pass\n");
  ASSERT_TRUE(run.screenShows("SUCCESS: ")) << run.screen();
  EXPECT_EQ(run.screen().find("Zq7-pass"), std::string::npos) << run.screen();
  EXPECT_EQ(run.screen().find("wrong"), std::string::npos) << run.screen();
  EXPECT_EQ(run.screen().find("WARNING"), std::string::npos) << run.screen();
  EXPECT_EQ(run.terminate(), 0);
}

}  // namespace
}  // namespace corvex::test
