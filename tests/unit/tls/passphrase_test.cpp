/*
 * Checks how a password answer is taken from a line, a pipe, a non-terminal device and a real
 * terminal. scanConsoleWord is called directly, while GetPassword runs in a child process because
 * it works on standard input. For pipes the child's output is compared whole. For terminals the
 * test types into the master side of a pseudo-terminal, once the prompt is on screen and echo is
 * off, and gets the answers over a separate pipe.
 */
#include "tls/passphrase.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/stdio.hpp"
#include "support/child.hpp"

namespace corvex::tls {
namespace {

struct ScanCase {
  std::string line;
  bool newline;
  std::string word;
  std::string error;
};

TEST(ScanConsoleWord, OneWordPerLine) {
  // The newline arrives as a flag beside the line, which is how an empty line ("", true) is told
  // from the end of input ("", false). An error does not clear the word: "first second" still
  // yields "first", and "partial" without a newline still yields "partial".
  const ScanCase cases[] = {
      {"  secret \t\r", true, "secret", ""},
      {"secret", true, "secret", ""},
      {"", true, "", "empty line"},
      {" \r", true, "", "empty line"},
      {"first second", true, "first", "more than one word on the line"},
      {"", false, "", "end of input"},
      {"partial", false, "partial", "end of input"},
      {"\xC2\xA0p\xC3\xA4ss\xE2\x80\x83", true, "p\xC3\xA4ss", ""},  // Unicode blanks around
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.line);
    const PasswordAnswer answer = scanConsoleWord(c.line, c.newline);
    EXPECT_EQ(answer.text, c.word);
    EXPECT_EQ(answer.error ? answer.error->text : "", c.error);
  }
}

// GetPassword in a child whose standard input is `input`; the prompt goes to
// the standard error and the answer is printed as "[text] error".
test::ChildResult askInChild(const test::ChildInput& input, const std::string& prompt,
                             int questions = 1) {
  return test::runInChild(
      [&] {
        for (int i = 0; i < questions; ++i) {
          const PasswordAnswer answer = GetPassword(prompt, 2);
          platform::writeStdout("[" + answer.text + "] " +
                                (answer.error ? answer.error->text : "ok") + "\n");
        }
      },
      input, std::chrono::seconds(10));
}

TEST(GetPassword, PipedInputIsReadLineByLine) {
  struct Case {
    std::string input, prompt;
    int questions;
    std::string out, err;
  };
  // A piped line is taken whole apart from its outer blanks, so "two words " gives "two words" and
  // no error, unlike the one-word rule on a terminal. Three questions over two lines show that a
  // call leaves the following line for the next one. A newline follows even an empty prompt.
  const Case cases[] = {
      {"two words \n", "Enter k pass phrase: ", 1, "[two words] ok\n", "Enter k pass phrase: \n"},
      {"  no newline\t", "P: ", 1, "[no newline] end of input\n", "P: \n"},
      {"", "", 1, "[] end of input\n", "\n"},
      {"first\nsecond\n", "P: ", 3, "[first] ok\n[second] ok\n[] end of input\n",
       "P: \nP: \nP: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = askInChild({c.input, ""}, c.prompt, c.questions);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(GetPassword, CharacterDeviceThatIsNoTerminalFailsTheModeQuery) {
  // /dev/null is a character device, yet tcgetattr on it fails with ENOTTY, whose system text ends
  // the expected message. The prompt and its newline are written all the same.
  const auto result = askInChild({"", "/dev/null"}, "P: ");
  EXPECT_EQ(result.out, "[] cannot query the console mode: Inappropriate ioctl for device\n");
  EXPECT_EQ(result.err, "P: \n");
}

// A child on a pseudo-terminal: the test types into the master side and
// watches what the terminal shows.
class TerminalChild {
 public:
  // `questions` prompts, then the echo flag of the terminal is reported.
  explicit TerminalChild(int questions) {
    // Answers come back over a pipe made before the fork, so both processes have it. Sent to the
    // terminal instead, they would put the password on the very screen that is searched for it.
    int results[2];
    if (::pipe(results) != 0) throw std::runtime_error("pipe failed");
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    pid_ = ::fork();
    // setsid has to come before TIOCSCTTY, since only a session leader can take a controlling
    // terminal. The slave then serves as both standard input and standard error.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(results[0]);
      for (int i = 0; i < questions; ++i) {
        const PasswordAnswer answer = GetPassword("Pass: ", 2);
        platform::writeFd(results[1], "[" + answer.text + "] " +
                                          (answer.error ? answer.error->text : "ok") + "\n");
      }
      termios mode{};
      ::tcgetattr(0, &mode);
      platform::writeFd(results[1], (mode.c_lflag & ECHO) ? "echo on\n" : "echo off\n");
      ::_exit(0);
    }
    ::close(results[1]);
    results_ = results[0];
  }
  ~TerminalChild() {
    // A set status_ means that wait() has reaped the child; its pid may belong to another process
    // by now and must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
    ::close(results_);
  }

  pid_t pid() const { return pid_; }
  int slave() const { return slave_; }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Reads the terminal until `needle` has appeared; false after the time limit.
  bool screenShows(const std::string& needle) { return readUntil(master_, screen_, needle); }
  const std::string& screen() const { return screen_; }
  bool resultsShow(const std::string& needle) { return readUntil(results_, results_text_, needle); }
  const std::string& results() const { return results_text_; }

  // Polls for about 10 seconds (1000 times 10 ms) and returns the raw wait status, or nullopt if
  // the child still runs. The status is kept because a child can be reaped only once.
  std::optional<int> wait() {
    for (int i = 0; i < 1000 && !status_; ++i) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_)
        status_ = raw;
      else
        ::usleep(10000);
    }
    return status_;
  }

 private:
  // `seen` grows over all calls for the same descriptor, so text read earlier satisfies a search
  // at once. That is why the second prompt is sought as "Pass: \r\nPass: " and not as "Pass: "
  // again. The 100 ms poll keeps the deadline checked while nothing arrives.
  static bool readUntil(int fd, std::string& seen, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  int master_ = -1, slave_ = -1, results_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_, results_text_;
};

// The parent's slave descriptor refers to the same terminal as the child's standard input, so
// tcgetattr here sees the child's changes to the echo flag.
bool echoBecomes(int terminal, bool on) {
  for (int i = 0; i < 1000; ++i) {
    termios mode{};
    if (::tcgetattr(terminal, &mode) == 0 && ((mode.c_lflag & ECHO) != 0) == on) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(GetPassword, TerminalAnswerIsNotEchoedAndEchoComesBack) {
  TerminalChild child(2);
  // Typing waits for echo to go off: the terminal echoes at the moment of typing.
  ASSERT_TRUE(child.screenShows("Pass: "));
  ASSERT_TRUE(echoBecomes(child.slave(), false));
  child.type("  hunter2  \n");
  ASSERT_TRUE(child.resultsShow("\n"));
  ASSERT_TRUE(child.screenShows("Pass: \r\nPass: "));
  ASSERT_TRUE(echoBecomes(child.slave(), false));
  child.type("one two\n");
  ASSERT_TRUE(child.resultsShow("echo"));
  EXPECT_EQ(child.results(), "[hunter2] ok\n[one] more than one word on the line\necho on\n");
  EXPECT_EQ(child.screen().find("hunter2"), std::string::npos) << child.screen();
  EXPECT_EQ(child.screen().find("one two"), std::string::npos) << child.screen();
  ASSERT_TRUE(child.wait());
}

TEST(GetPassword, TerminationDuringThePromptRestoresEcho) {
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(signal);
    TerminalChild child(1);
    ASSERT_TRUE(child.screenShows("Pass: "));
    // The prompt is written before echo goes off; wait for the switch.
    ASSERT_TRUE(echoBecomes(child.slave(), false));
    ::kill(child.pid(), signal);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal);
    // The test still holds the slave open, so the mode can be read although the child is gone.
    EXPECT_TRUE(echoBecomes(child.slave(), true));
  }
}

}  // namespace
}  // namespace corvex::tls
