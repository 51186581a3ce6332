// The console behind the standard input: what it is, echo switched off, line reads.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.hpp"

namespace corvex::platform {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr int kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// State shared with the signal handler; written only while no handler of
// ours is installed.
struct termios savedMode;
struct sigaction previousActions[kSignalCount];
bool handlerInstalled[kSignalCount];

Error systemError(const std::string& what) {
  const int code = errno;
  return Error{what + ": " + std::strerror(code), code};
}

// Puts the terminal back, then lets the signal do what it did before the
// prompt (by default: end the process). tcsetattr, sigaction and raise are
// async-signal-safe.
extern "C" void restoreModeAndResignal(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  }
  ::raise(signal);  // delivered as soon as this handler returns
}

void installSignalHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    handlerInstalled[i] = false;
    if (::sigaction(kEndingSignals[i], nullptr, &previousActions[i]) != 0) continue;
    if (previousActions[i].sa_handler == SIG_IGN) continue;  // an ignored signal ends nothing
    struct sigaction action {};
    action.sa_handler = restoreModeAndResignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    handlerInstalled[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

void restoreSignalHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (handlerInstalled[i]) ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
    handlerInstalled[i] = false;
  }
}

}  // namespace

bool stdinIsCharDevice() {
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) return false;
  return S_ISCHR(status.st_mode);
}

EchoOff::EchoOff() {
  struct termios mode {};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) {
    error_ = systemError("cannot query the console mode");
    return;
  }
  savedMode = mode;
  installSignalHandlers();
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // line input and all else stay as they were
  ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
  restoreSignalHandlers();
}

LineRead readStdinLine() {
  LineRead line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      line.error = systemError("cannot read the standard input");
      return line;
    }
    if (n == 0) return line;
    if (c == '\n') {
      line.newline = true;
      return line;
    }
    line.text += c;
  }
}

}  // namespace corvex::platform
