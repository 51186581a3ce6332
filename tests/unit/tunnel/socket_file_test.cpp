// Socket file settings and listeners: the mode text, the start-time check,
// and listening on real socket files in a private directory.
#include "tunnel/socket_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <thread>

#include "support/temp_dir.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/settings_check.hpp"
#include "tunnel/socket_file_settings.hpp"

namespace corvex::tunnel {
namespace {

// Checks the settings as text and as whole tunnels first, then opens real sockets. The listener
// tests share a fixture whose path starts out free: leaveStaleSocket puts a dead socket there,
// open() tries to take the path, and accepts() and fileStat() look at the outcome from outside.
// Closing an acceptor and removing its file are separate steps, and the tests free the path in
// that order. The io_context is run only for the dials; opening a listener needs no running
// context.
TEST(UnixMode, OctalPermissionTexts) {
  struct Case {
    const char* text;
    int mode;  // -1: refused
  };
  // The digits are octal with or without a leading zero, so "0660" and "660" both give 432 in
  // decimal. "00660" has the same value and is still refused, as are "1777" and "4755", which set
  // bits above 0777.
  const Case cases[] = {
      {"0660", 0660}, {"660", 0660}, {"0", 0},     {"0777", 0777}, {"7", 07},
      {"", -1},       {"0o660", -1}, {"1777", -1}, {"4755", -1},   {"00660", -1},
      {"0668", -1},   {"+660", -1},  {" 660", -1}, {"660 ", -1},   {"rw-rw----", -1},
  };
  for (const Case& c : cases) {
    const Result<unsigned> mode = parseUnixMode(c.text);
    if (c.mode < 0) {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_EQ(mode.error().text, std::string("unix-mode must be octal permissions from \"0\" "
                                               "to \"0777\", not \"") +
                                       c.text + "\"");
    } else {
      ASSERT_TRUE(mode) << c.text;
      EXPECT_EQ(*mode, static_cast<unsigned>(c.mode)) << c.text;
    }
  }
}

config::Tunnel socketFileTunnel(std::optional<std::string> listenPath,
                                std::optional<std::string> mode,
                                std::optional<std::string> connectPath = std::nullopt) {
  config::Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 1;
  tunnel.Listen.Unix = std::move(listenPath);
  tunnel.Listen.UnixMode = std::move(mode);
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = 2;
  tunnel.Connect.Unix = std::move(connectPath);
  return tunnel;
}

TEST(UnixMode, StartStopsOnAnUnusableValueNamingTheTunnel) {
  // Exactly at the limit, 107 bytes by the messages below: sun_path holds 108 on Linux and one
  // goes to the closing NUL. One more letter makes the shortest path refused.
  const std::string longest(kMaxSocketPath, 'a');
  struct Case {
    config::Tunnel tunnel;
    std::string name;   // of the failing tunnel
    std::string error;  // empty: the start goes on
  };
  // An empty mode lets the start go on although parseUnixMode refuses "": here it counts as not
  // set.
  const Case cases[] = {
      {socketFileTunnel("/run/a.sock", "0660"), "", ""},
      {socketFileTunnel("/run/a.sock", ""), "", ""},
      {socketFileTunnel(longest, std::nullopt, longest), "", ""},
      {socketFileTunnel("/run/a.sock", "0866"), "<unix:/run/a.sock -> 127.0.0.1:2>",
       "unix-mode must be octal permissions from \"0\" to \"0777\", not \"0866\""},
      // Checked even where it is not used.
      {socketFileTunnel(std::nullopt, "u+rw"), "<127.0.0.1:1 -> 127.0.0.1:2>",
       "unix-mode must be octal permissions from \"0\" to \"0777\", not \"u+rw\""},
      {socketFileTunnel(longest + "b", std::nullopt), "<unix:" + longest + "b -> 127.0.0.1:2>",
       "listen unix: the path has 108 bytes, a socket file's may have 107: \"" + longest + "b\""},
      {socketFileTunnel(std::nullopt, std::nullopt, longest + "b"),
       "<127.0.0.1:1 -> unix:" + longest + "b>",
       "connect unix: the path has 108 bytes, a socket file's may have 107: \"" + longest + "b\""},
  };
  for (const Case& c : cases) {
    config::Config config;
    // A tunnel with usable settings comes first, so the check has to go on past it and name the
    // second.
    config.Tunnels =
        std::vector<config::Tunnel>{socketFileTunnel(std::nullopt, std::nullopt), c.tunnel};
    const MaybeFailure failed = checkTunnelSettings(config);
    if (c.error.empty()) {
      EXPECT_FALSE(failed) << c.tunnel.Name();
      continue;
    }
    ASSERT_TRUE(failed) << c.tunnel.Name();
    EXPECT_EQ(failed->format, "Invalid settings of tunnel %s.");
    EXPECT_EQ(failed->args.at(0).text(), c.name);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->text, c.error);
  }
}

// A socket bound to `path` that nobody accepts on, as a crashed run leaves it.
void leaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // bind creates the file and close leaves it there; as listen was not called, later connects are
  // refused. bind fails on a path that exists, so the path must be free before this helper runs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// True when a connect to the socket file at `path` is taken.
bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // The kernel completes the connect once it is queued at the listener, so this works without an
  // accept and without io_ running.
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return taken;
}

struct stat fileStat(const std::string& path) {
  struct stat found {};
  EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
  return found;
}

class SocketFileListen : public ::testing::Test {
 protected:
  Result<SocketFileListener> open(std::optional<unsigned> mode = std::nullopt) {
    return openSocketFileListener(io_.get_executor(), path_, mode);
  }

  asio::io_context io_;
  test::TempDir dir_;
  const std::string path_ = dir_.file("t.sock");
};

TEST_F(SocketFileListen, AStaleFileIsReplacedALiveOneIsNot) {
  leaveStaleSocket(path_);
  auto first = open(0600);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(accepts(path_));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so they must be
  // clear too.
  EXPECT_EQ(fileStat(path_).st_mode & 07777, 0600U);

  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "listen unix " + path_ + ": Address already in use");
  EXPECT_TRUE(test::fileExists(path_));  // the live one stays
}

TEST_F(SocketFileListen, WhatIsNoSocketIsLeftAsItIs) {
  test::writeFile(path_, "keep me");
  ASSERT_EQ(::symlink(path_.c_str(), dir_.file("link.sock").c_str()), 0);
  for (const std::string& path : {path_, dir_.file("link.sock")}) {
    auto listener = openSocketFileListener(io_.get_executor(), path, std::nullopt);
    ASSERT_FALSE(listener) << path;
    EXPECT_EQ(listener.error().text,
              "listen unix " + path + ": the path exists and is not a socket; it is left as it is");
  }
  EXPECT_EQ(test::readFile(path_), "keep me");
}

TEST_F(SocketFileListen, RemovedOnlyWhileTheFileIsStillOurs) {
  auto listener = open();
  ASSERT_TRUE(listener) << listener.error().text;
  // Closing the socket leaves its file on the disk; remove() takes that away.
  listener->acceptor.close();
  listener->file->remove();
  EXPECT_FALSE(test::fileExists(path_));

  // Another run has put its own socket at the path since (ours, still open,
  // keeps its inode, so theirs cannot get the same number).
  auto ours = open();
  ASSERT_TRUE(ours) << ours.error().text;
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto theirs = open();
  ASSERT_TRUE(theirs) << theirs.error().text;
  const ino_t theirInode = fileStat(path_).st_ino;
  // Both listeners have the same path, so remove() has to tell the files apart by more than that;
  // going by path alone would delete the file of theirs.
  ours->file->remove();
  EXPECT_EQ(fileStat(path_).st_ino, theirInode);

  // SocketFiles removes each once, whoever asks first.
  SocketFiles files;
  files.add(theirs->file);
  theirs->file->remove();
  files.removeAll();
  EXPECT_FALSE(test::fileExists(path_));
}

// Tunnels start on several workers at once: of those given the same path,
// with a stale file there, only one may take it (another would remove the
// first one's fresh socket and bind its own).
TEST_F(SocketFileListen, OfListenersStartingTogetherOnOnePathOneWins) {
  constexpr int kListeners = 4;
  for (int round = 0; round < 200; ++round) {
    leaveStaleSocket(path_);
    // Sized before the threads start, so each thread fills its own element and no lock is needed.
    // The slots also keep the winner listening until all threads are joined; if it closed earlier,
    // a second open could rightly succeed.
    std::vector<std::optional<Result<SocketFileListener>>> opened(kListeners);
    std::vector<std::thread> threads;
    for (auto& slot : opened) threads.emplace_back([&] { slot.emplace(open()); });
    for (auto& thread : threads) thread.join();
    int won = 0;
    for (auto& slot : opened) {
      if (!*slot) continue;
      // The winner's file has to go before the next round, where leaveStaleSocket binds the same
      // path again.
      ++won;
      (*slot)->acceptor.close();
      (*slot)->file->remove();
    }
    ASSERT_EQ(won, 1) << round;
  }
}

// A dial's failures name the socket file, like a TCP dial names its address.
TEST_F(SocketFileListen, DialFailuresNameThePath) {
  leaveStaleSocket(path_);
  const std::string missing = dir_.file("missing.sock");
  for (const auto& [path, reason] : {std::pair{path_, "connect: Connection refused"},
                                     std::pair{missing, "connect: No such file or directory"}}) {
    config::TCPConnect connect;
    connect.Addr = "127.0.0.1";
    connect.Port = 1;
    connect.Unix = path;
    const DialTarget target = backendTarget(connect);
    std::optional<Result<transport::ByteStream>> dialled;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto stream = co_await dial(target, std::chrono::seconds(5), nullptr);
          dialled.emplace(std::move(stream));
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(10));
    // The context stops when it runs out of work; without restart() the second pass would return
    // at once and leave dialled empty.
    io_.restart();
    ASSERT_TRUE(dialled) << path;
    ASSERT_FALSE(*dialled) << path;
    EXPECT_EQ(dialled->error().text, "dial unix " + path + ": " + reason);
  }
}

TEST_F(SocketFileListen, FailuresNameThePath) {
  // The directory "none" does not exist, and opening a listener does not create it.
  const std::string missingDir = dir_.file("none/t.sock");
  auto listener = openSocketFileListener(io_.get_executor(), missingDir, std::nullopt);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().text, "listen unix " + missingDir + ": No such file or directory");
}

}  // namespace
}  // namespace corvex::tunnel
