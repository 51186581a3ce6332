// Handing listening sockets over: the service manager's variables, the new
// copy's report, the notify socket, and the spawn that passes only chosen
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "platform/hand_over_spawn.hpp"
#include "platform/listen_fds.hpp"
#include "platform/notify_target.hpp"
#include "platform/ready_report.hpp"
#include "platform/service_notify.hpp"
#include "support/temp_dir.hpp"

namespace corvex::platform {
namespace {

// A fixed pid passed to the parser in place of the real one, so the cases can spell it as text:
// "4242" is this process and "17" is some other.
constexpr int kOwnPid = 4242;

// One set of variables, given in the order pid, count, names, with its outcome. An empty `error`
// means the parse must succeed, even when `expected` is empty too.
struct ListenCase {
  ListenVariables variables;
  std::vector<ListenFd> expected;
  std::string error;  // when not empty, the parse fails with this text
};

// Descriptors are numbered from 3, so a count of 2 gives 3 and 4. Names apply when there are as
// many as descriptors: "only-one" for two leaves both "unknown", while "web:" splits into "web"
// and an empty name, which alone becomes "unknown". The count 2147483647 is refused; added to the
// first number, 3, it would not fit an int.
TEST(ListenFds, VariablesAsTheServiceManagerWritesThem) {
  const std::optional<std::string> none;
  const std::vector<ListenCase> cases = {
      {{none, "1", none}, {}, ""},     // no LISTEN_PID: not ours
      {{"4242", none, none}, {}, ""},  // no count
      {{"17", "2", "a:b"}, {}, ""},    // meant for another process
      {{"4242", "0", none}, {}, ""},
      {{"4242", "2", "web:metrics"}, {{3, "web"}, {4, "metrics"}}, ""},
      {{"4242", "2", none}, {{3, "unknown"}, {4, "unknown"}}, ""},
      {{"4242", "2", "only-one"}, {{3, "unknown"}, {4, "unknown"}}, ""},
      {{"4242", "2", "web:"}, {{3, "web"}, {4, "unknown"}}, ""},
      {{"42x", "1", none}, {}, "LISTEN_PID is not a process id: \"42x\""},
      {{"4242", "-1", none}, {}, "LISTEN_FDS is not a count of descriptors: \"-1\""},
      {{"4242", "", none}, {}, "LISTEN_FDS is not a count of descriptors: \"\""},
      {{"4242", "1 ", none}, {}, "LISTEN_FDS is not a count of descriptors: \"1 \""},
      {{"4242", "2147483647", none},
       {},
       "LISTEN_FDS is not a count of descriptors: \"2147483647\""},
  };
  for (const ListenCase& c : cases) {
    const auto parsed = parseListenFds(c.variables, kOwnPid);
    // An unset variable shows as "-", which keeps it apart from one set to empty text.
    const std::string label = c.variables.pid.value_or("-") + "/" + c.variables.fds.value_or("-");
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(parsed.error().text, c.error);
    } else {
      ASSERT_TRUE(parsed) << label << ": " << parsed.error().text;
      EXPECT_EQ(*parsed, c.expected) << label;
    }
  }
}

// A colon separates the entries of LISTEN_FDNAMES, so one inside a name has to be replaced or it
// would shift all names after it.
TEST(ListenFds, TunnelNamesBecomeDescriptorNames) {
  EXPECT_EQ(listenFdName("<127.0.0.1:80 -> [::1]:8080>"), "<127.0.0.1_80 -> [__1]_8080>");
  EXPECT_EQ(listenFdName(""), "unknown");
  // Replacement goes byte by byte: the two bytes of the accented letter and the tab give three
  // underscores.
  EXPECT_EQ(listenFdName("caf\xc3\xa9\tx"), "caf___x");
  EXPECT_EQ(listenFdName(std::string(300, 'n')).size(), 255u);
  EXPECT_EQ(listenEnvironment({"web", "a:b", ""}),
            (std::vector<std::string>{"LISTEN_FDS=3", "LISTEN_FDNAMES=web:a_b:unknown"}));
}

TEST(ListenFds, DescriptorListsOfOwnedSocketFiles) {
  EXPECT_EQ(parseDescriptorList("3,5"), (std::vector<int>{3, 5}));
  EXPECT_EQ(parseDescriptorList(""), std::vector<int>{});
  // Entries that are no descriptor number are skipped without failing the list: "x", "-4" and the
  // empty one go, 3 and 7 stay.
  EXPECT_EQ(parseDescriptorList("3,x,-4,,7"), (std::vector<int>{3, 7}));
  EXPECT_EQ(descriptorListText({3, 5}), "3,5");
  EXPECT_EQ(descriptorListText({}), "");
}

TEST(ReadyReport, LinesBothWays) {
  // The report is a single line, so the line break and the indent after it shrink to one space;
  // the closing full stop is dropped as well.
  EXPECT_EQ(failedLine("Failed to read configuration file: c.json.\n"
                       "         Error: JSON syntax error at offset 12."),
            "ERRNO_TEXT=Failed to read configuration file: c.json. Error: JSON syntax error at "
            "offset 12\n");
  const auto ready = parseReadyReport(readyLine());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
  const auto failed = parseReadyReport(failedLine("No tunnels were activated."));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ready);
  EXPECT_EQ(failed->reason, "No tunnels were activated");
  EXPECT_FALSE(parseReadyReport("READY=1"));  // the line is not whole yet
  // A whole line of unknown content counts as a failure and is quoted in the reason, unlike an
  // unfinished line, which gives no report at all.
  const auto odd = parseReadyReport("HELLO\n");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->ready);
  EXPECT_EQ(odd->reason, "unexpected report \"HELLO\"");
}

TEST(NotifyTarget, PathsAndAbstractNames) {
  EXPECT_EQ(parseNotifyTarget("/run/systemd/notify")->path, "/run/systemd/notify");
  // The length 7 is the NUL and six letters; without it the string would end at the NUL and be
  // empty.
  EXPECT_EQ(parseNotifyTarget("@corvex")->path, std::string("\0corvex", 7));
  // With Linux's 108-byte sun_path this is 107 characters. A path of 107 fits with its closing NUL
  // and one of 108 is refused, yet "@" plus 107 is accepted, because an abstract name needs no
  // terminator.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  EXPECT_TRUE(parseNotifyTarget("/" + longest.substr(1)));
  EXPECT_TRUE(parseNotifyTarget("@" + longest));
  for (const std::string& bad :
       std::vector<std::string>{"", "relative/notify", "vsock:2:1234", "@", "/" + longest}) {
    EXPECT_FALSE(parseNotifyTarget(bad)) << bad;
  }
  EXPECT_EQ(notifyMainProcess(321), "MAINPID=321\nREADY=1");
}

// A datagram socket bound at `path` (sun_path bytes; abstract when it starts
// with a NUL byte).
int boundDatagram(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The size covers just the bytes in use: in an abstract address the length is part of the name,
  // so trailing zeros would bind a different one.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), size), 0) << strerror(errno);
  // Bounds the later recv, so a datagram that does not come fails the test after five seconds
  // instead of hanging it.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
  test::TempDir dir;
  // Abstract names are not tied to the temporary directory; the pid keeps test processes running
  // side by side from colliding.
  const std::string abstract = std::string(1, '\0') + "corvex-notify-" + std::to_string(::getpid());
  for (const std::string& path : {dir.file("notify"), abstract}) {
    const int fd = boundDatagram(path);
    std::string value = path;
    if (value.front() == '\0') value.front() = '@';
    const ServiceNotifier notifier(*parseNotifyTarget(value));
    // `send` returns an error or nothing, so false means the datagram went out.
    ASSERT_FALSE(notifier.send(notifyMainProcess(77)));
    char got[64] = {};
    const ssize_t n = ::recv(fd, got, sizeof got, 0);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "MAINPID=77\nREADY=1") << value;
    ::close(fd);
  }
  EXPECT_FALSE(ServiceNotifier().send(kNotifyReady));  // nobody listens: nothing to do
  const auto gone = ServiceNotifier(*parseNotifyTarget(dir.file("gone"))).send(kNotifyReady);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text, "notify service manager: No such file or directory");
}

TEST(SpawnHandingOver, OnlyTheChosenDescriptorsFromThreeOnAndItsOwnListenPid) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  // Two descriptors to hand over, a third left open without close-on-exec
  // that must not reach the child.
  const int first = ::open(dir.file("a").c_str(), O_CREAT | O_WRONLY, 0600);
  const int second = ::open(dir.file("b").c_str(), O_CREAT | O_WRONLY, 0600);
  const int stray = ::open(dir.file("c").c_str(), O_CREAT | O_WRONLY, 0600);
  std::string leakChecks;
  // Numbers 3 and 4 are left out because the handed descriptors land there; from 5 on, an open one
  // is a leak.
  for (const int fd : {first, second, stray, 5}) {
    if (fd > 4) leakChecks += "; [ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked";
  }
  // `$$` is the shell's own pid, so the first line shows whether LISTEN_PID names the child
  // itself, and /proc/$$ shows the shell's descriptors, not those of readlink.
  const std::string script = std::string("{ echo \"$LISTEN_PID $$ $LISTEN_FDS $EXTRA\"") +
                             "; readlink /proc/$$/fd/0 /proc/$$/fd/3 /proc/$$/fd/4" + leakChecks +
                             "; } > " + report + "; exit 0";
  // The order is reversed on purpose of the check: `second` must become 3 and `first` 4. If they
  // were opened as 4 and 3, moving one straight into place would overwrite the other.
  HandOver handOver{
      "/bin/sh", {"sh", "-c", script}, {second, first}, {"LISTEN_FDS=2", "EXTRA=yes"}, true};
  const auto pid = spawnHandingOver(handOver);
  ASSERT_TRUE(pid) << pid.error().text;
  std::optional<int> status;
  // Polls up to 500 times, 10 ms apart, so about five seconds; an empty status means the child
  // still runs.
  for (int i = 0; i < 500 && !status; ++i) {
    status = reapIfEnded(*pid);
    if (!status) ::usleep(10000);
  }
  // Comes before the assertion, which would leave the test with the child still running.
  if (!status) killChild(*pid);
  ASSERT_EQ(status, 0);
  const std::string id = std::to_string(*pid);
  EXPECT_EQ(test::readFile(report),
            id + " " + id + " 2 yes\n/dev/null\n" + dir.file("b") + "\n" + dir.file("a") + "\n");
  for (const int fd : {first, second, stray}) ::close(fd);
}

// The spawn itself succeeds and yields a pid; that the program cannot be run shows later, as exit
// status 127, the shell's value for a command not found.
TEST(SpawnHandingOver, AProgramThatCannotRunEndsWith127) {
  const auto pid = spawnHandingOver({"/nonexistent/corvex", {"corvex"}, {}, {}, false});
  ASSERT_TRUE(pid);
  std::optional<int> status;
  for (int i = 0; i < 500 && !status; ++i) {
    status = reapIfEnded(*pid);
    if (!status) ::usleep(10000);
  }
  EXPECT_EQ(status, 127);
}

}  // namespace
}  // namespace corvex::platform
