// Background launch and the daemon child, driven through the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

// Everything but the one variable keeps the RunOptions defaults, and callers go on to change the
// returned value, adding a working directory or a PATH of their own.
RunOptions withEnv(const std::string& name, const std::string& value) {
  RunOptions options;
  options.setEnv[name] = value;
  return options;
}

// The user name goes into the JSON text as it is, without escaping, so it must hold no quote or
// backslash. The port numbers are written bare, as JSON numbers.
std::string tunnelConfig(int listenPort, int backendPort, const std::string& user = "") {
  return R"({"user": ")" + user + R"(", "tunnels": [{"listen": {"address": "127.0.0.1", "port": )" +
         std::to_string(listenPort) + R"(}, "connect": {"address": "127.0.0.1", "port": )" +
         std::to_string(backendPort) + "}}]}";
}

// Names only, without descending into subfolders, and in whatever order the system lists them. The
// tests compare the result with an empty list, so the order does not matter; a test expecting
// several names would have to sort them.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The process's argument vector as the kernel keeps it.
std::vector<std::string> commandLineOf(pid_t pid) {
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  // The kernel ends each argument with a NUL, so the text splits without a remainder: "a\0--b\0"
  // has 6 bytes, gives "a" (start 0, end 1) and "--b" (start 2, end 5), and start becomes 6, which
  // ends the loop. An empty argument is kept as an empty string.
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A zombie counts as gone: the detached child is not ours to reap, so its entry may linger after
// it has ended. The state letter follows the program name, which may itself hold spaces and
// brackets, hence the search for the last ')'. In "42 (corvex) Z 1" that is at 10, and the state
// is at 12.
bool gone(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !processExists(pid) || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Ends a process that is not our child (the launcher's child) by its id.
class Detached {
 public:
  explicit Detached(pid_t pid) : pid_(pid) {}
  // Ends the child also when a failed ASSERT leaves the test early. After an explicit stop() that
  // succeeded, this second call finds the process gone and does nothing.
  ~Detached() { stop(); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  /// Sends SIGTERM and waits up to 10 s; SIGKILL if it is still there.
  bool stop() {
    // kill() takes zero and negative ids as process groups, so they must never reach it.
    if (pid_ <= 0 || gone(pid_)) return true;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && !gone(pid_); ++i) std::this_thread::sleep_for(10ms);
    if (gone(pid_)) return true;
    ::kill(pid_, SIGKILL);
    // False means that SIGTERM was not enough; the tests expect true, and so require the child to
    // end by itself.
    return false;
  }

 private:
  pid_t pid_;
};

// Closing the sending side marks the end of the data, so that the echo can finish with an end of
// stream. A failed connection returns a text that no test sends, which makes the cause visible in
// the failed comparison.
std::string echoThrough(int port, const std::string& data) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "<no connection>";
  sendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  const std::string back = readAll(fd, 5000);
  ::close(fd);
  return back;
}

// One workspace: a private temporary directory and a configuration file.
struct Workspace {
  // The order of the members matters: tmp is built from dir, so dir must come first. As tmp is a
  // folder below dir, configurations written to dir do not show up when a test checks that tmp is
  // empty.
  TempDir dir;
  std::string tmp = dir.file("tmp");
  EchoServer echo;
  int port = freePort();
  Workspace() { std::filesystem::create_directory(tmp); }
  RunOptions options() const { return withEnv("TMPDIR", tmp); }
};

TEST(Launch, StartsADetachedChildThatRemovesTheHandOverFile) {
  Workspace ws;
  const std::string config = ws.dir.write("corvex.json", tunnelConfig(ws.port, ws.echo.port()));
  // Started by a relative name from the binary's directory: the child gets the absolute path.
  const auto bin = std::filesystem::path(corvexBinary());
  auto options = ws.options();
  options.workDir = bin.parent_path().string();
  Process launcher({"./" + bin.filename().string(), "--config", config, "--mono", "--show-pid"},
                   options);
  ASSERT_EQ(launcher.wait(20s), 0) << launcher.err();

  ASSERT_TRUE(launcher.waitForOut("Corvex PID: ", 10s)) << launcher.out();
  // The launcher has already exited here. Its output streams are still read because the child goes
  // on writing to them, as the reload message further down shows.
  ASSERT_TRUE(launcher.waitForErr("SUCCESS: Start successfully.", 10s)) << launcher.err();
  const std::string out = launcher.out();
  // "Corvex PID: " is 12 characters long, so this is the position of the first digit; stoi stops
  // at the first character after the number.
  const auto at = out.find("Corvex PID: ") + 12;
  const pid_t child = std::stoi(out.substr(at));
  // Set up before the checks that follow, so that none of them can leave the child running when it
  // fails.
  Detached guard(child);

  EXPECT_NE(child, launcher.pid());
  EXPECT_EQ(::getsid(child), child);  // a session and process group of its own
  const auto args = commandLineOf(child);
  // Must be an ASSERT, since the lines below index up to args[5].
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], std::filesystem::weakly_canonical(bin).string());
  EXPECT_EQ(args[1], "--daemon");
  EXPECT_EQ(args[2], "--config");
  // Only the start of the path is known; the rest of the file's name is chosen at run time. It
  // also shows that the child got a copy and not the path of `config`.
  EXPECT_TRUE(args[3].starts_with(ws.tmp + "/corvex-")) << args[3];
  EXPECT_EQ(args[4], "--mono");
  EXPECT_EQ(args[5], "--show-pid");

  EXPECT_EQ(entriesOf(ws.tmp), std::vector<std::string>{});
  EXPECT_EQ(echoThrough(ws.port, "through the child"), "through the child");
  EXPECT_TRUE(launcher.out().starts_with("\nCorvex (version 1.1, build 6137)\n\n"));

  // A hang-up reads the file the launcher was given, not the removed copy.
  const int added = freePort();
  ws.dir.write("corvex.json", tunnelConfig(added, ws.echo.port()));
  ::kill(child, SIGHUP);
  // The new file has the same backend but another listen port, which counts as one tunnel closed
  // and one opened, not as one changed.
  ASSERT_TRUE(launcher.waitForErr("SUCCESS: Reloaded configuration file " + config +
                                      ": 0 tunnels kept, 0 changed, 1 opened, 1 closed.",
                                  10s))
      << launcher.err();
  ASSERT_TRUE(waitForListeners({added}));
  EXPECT_EQ(echoThrough(added, "after the reload"), "after the reload");
  EXPECT_TRUE(guard.stop());
}

// The keys of a ticket key file reach the child in memory only: a session it
// starts resumes on a foreground process that reads the same file, and the
// child keeps no descriptor of the hand-over.
TEST(Launch, TheChildIsHandedItsTicketKeysInMemory) {
  Workspace ws;
  CertFactory certs;
  const CertFiles server = certs.makeSelfSigned("server", "localhost", {"IP:127.0.0.1"});
  // The inner call makes 80 random bytes and the outer one encodes them; -A keeps the 108 base64
  // characters on a single line.
  const std::string keys =
      ws.dir.write("tickets.keys", openssl({"base64", "-A"}, openssl({"rand", "80"})) + "\n");
  // Both processes get the same certificate, key and ticket key file, and differ only in the
  // listen port.
  const auto tlsConfig = [&](int port) {
    return R"({"tunnels": [{"listen": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "certs": [{"cert": ")" + server.certPath + R"(", "key": ")" + server.keyPath +
           R"("}], "ticket-keys": ")" + keys +
           R"("}, "connect": {"address": "127.0.0.1", "port": )" + std::to_string(ws.echo.port()) +
           "}}]}";
  };
  Process launcher({corvexBinary(), "--config", ws.dir.write("child.json", tlsConfig(ws.port)),
                    "--mono", "--show-pid"},
                   ws.options());
  ASSERT_EQ(launcher.wait(20s), 0) << launcher.err();
  ASSERT_TRUE(launcher.waitForErr("SUCCESS: Start successfully.", 10s)) << launcher.err();
  const std::string out = launcher.out();
  ASSERT_NE(out.find("Corvex PID: "), std::string::npos) << out;
  const pid_t child = std::stoi(out.substr(out.find("Corvex PID: ") + 12));
  Detached guard(child);
  const int otherPort = freePort();
  Process foreground({corvexBinary(), "--foreground", "--mono", "--config",
                      ws.dir.write("foreground.json", tlsConfig(otherPort))});
  ASSERT_TRUE(waitForListeners({ws.port, otherPort})) << launcher.err() << foreground.err();

  const std::string session = ws.dir.file("session");
  // The foreground process never saw this session, so it can resume it only if its ticket keys
  // equal the child's. The first step is an ASSERT because without a fresh, saved session the
  // second proves nothing.
  ASSERT_EQ(resumption(ws.port, "-sess_out", session), "New");
  EXPECT_EQ(resumption(otherPort, "-sess_in", session), "Reused");
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    // A descriptor may be closed between listing and reading it; with the error code, read_symlink
    // then returns an empty path instead of throwing. The link of an in-memory file starts with
    // "/memfd:".
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    EXPECT_EQ(target.find("memfd:"), std::string::npos) << target;
  }
  EXPECT_EQ(entriesOf(ws.tmp), std::vector<std::string>{});
  EXPECT_TRUE(guard.stop());
}

TEST(Launch, MissingTemporaryDirectoryAbortsWithStatusFour) {
  Workspace ws;
  const std::string config = ws.dir.write("corvex.json", tunnelConfig(ws.port, ws.echo.port()));
  const auto result =
      runCorvex({"--config", config, "--mono"}, withEnv("TMPDIR", ws.dir.file("missing")));
  EXPECT_EQ(result.status, 4);
  EXPECT_TRUE(
      result.err.starts_with("ABORTED: Failed to create temporary file.\n"
                             "         Error: open " +
                             ws.dir.file("missing") + "/corvex-"))
      << result.err;
  // The file name between the two checked ends varies from run to run, so the message is not
  // compared whole.
  EXPECT_TRUE(result.err.ends_with(": No such file or directory.\n")) << result.err;
}

// bash's exec -a starts the binary under a name that no PATH entry holds.
TEST(Launch, UnknownProgramNameRemovesTheFileAndAborts) {
  Workspace ws;
  const std::string config = ws.dir.write("corvex.json", tunnelConfig(ws.port, ws.echo.port()));
  auto options = ws.options();
  options.setEnv["PATH"] = ws.dir.file("empty-path");
  // bash takes the first argument after the command text as $0, here the binary's path, and the
  // rest as $@. The name given by -a has no slash, so it has to be looked up in PATH, which names
  // a folder that was never created. bash itself is started by its full path and does not need
  // PATH.
  const auto result = run({"/bin/bash", "-c", "exec -a corvex-not-on-path \"$0\" \"$@\"",
                           corvexBinary(), "--config", config, "--mono"},
                          options);
  EXPECT_EQ(result.status, 4);
  EXPECT_TRUE(
      result.err.starts_with("ABORTED: Failed to fetch corvex exectable path.\n"
                             "         Error: "))
      << result.err;
  EXPECT_EQ(entriesOf(ws.tmp), std::vector<std::string>{});
}

TEST(Foreground, UnknownUserAbortsBeforeAnyTunnel) {
  Workspace ws;
  const std::string config =
      ws.dir.write("corvex.json", tunnelConfig(ws.port, ws.echo.port(), "corvex-no-such-user"));
  const auto result = runCorvex({"--foreground", "--config", config, "--mono"}, ws.options());
  EXPECT_EQ(result.status, 4);
  // The whole error output is compared, so a start message or any further warning would fail the
  // test too.
  EXPECT_EQ(result.err,
            "ABORTED: Failed to get user corvex-no-such-user information.\n"
            "         Error: unknown user corvex-no-such-user.\n");
  EXPECT_EQ(connectLoopback(ws.port, 200), -1);
}

// A configuration handed to --daemon by hand is removed only when it lies in
// the temporary directory.
class DaemonChild : public ::testing::TestWithParam<bool> {};

TEST_P(DaemonChild, RemovesOnlyAFileInTheTemporaryDirectory) {
  const bool inTemp = GetParam();
  Workspace ws;
  // The outside case uses the parent of the temporary directory, so a file that is merely near it
  // must survive.
  const std::string dir = inTemp ? ws.tmp : ws.dir.path();
  const std::string config = dir + "/daemon.json";
  writeFile(config, tunnelConfig(ws.port, ws.echo.port()));
  Process daemon({corvexBinary(), "--daemon", "--config", config, "--mono"}, ws.options());
  ASSERT_TRUE(daemon.waitForErr("SUCCESS: Start successfully.", 10s)) << daemon.err();
  EXPECT_EQ(echoThrough(ws.port, "direct"), "direct");
  // Checked only after the success message, by which time the child has read the file and, in the
  // temporary directory, removed it.
  EXPECT_EQ(fileExists(config), !inTemp);
  EXPECT_EQ(daemon.out().substr(0, 1), "\n");  // no banner in the child

  // A hang-up reads a file given by hand again (one in the temporary
  // directory is gone by now).
  if (!inTemp) {
    const int added = freePort();
    writeFile(config, tunnelConfig(added, ws.echo.port()));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.waitForErr("SUCCESS: Reloaded configuration file " + config +
                                      ": 0 tunnels kept, 0 changed, 1 opened, 1 closed.",
                                  10s))
        << daemon.err();
    ASSERT_TRUE(waitForListeners({added}));
    EXPECT_EQ(echoThrough(added, "added"), "added");
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// Without a ticket key file the variable of a hand-over means nothing.
TEST(DaemonChildKeys, AStrayHandOverVariableIsPassedOver) {
  Workspace ws;
  RunOptions options = ws.options();
  // tunnelConfig writes no "ticket-keys" member, so the child has no reason to use this descriptor
  // number and must start and relay as usual.
  options.setEnv["CORVEX_TICKET_KEYS_FD"] = "99";
  Process daemon({corvexBinary(), "--daemon", "--config",
                  ws.dir.write("daemon.json", tunnelConfig(ws.port, ws.echo.port())), "--mono"},
                 options);
  ASSERT_TRUE(daemon.waitForErr("SUCCESS: Start successfully.", 10s)) << daemon.err();
  EXPECT_EQ(echoThrough(ws.port, "direct"), "direct");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
}

// The generator gives each case a readable name in place of an index: false becomes "Outside" and
// true "InTemp".
INSTANTIATE_TEST_SUITE_P(Places, DaemonChild, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTemp" : "Outside"; });

}  // namespace
}  // namespace corvex::test
