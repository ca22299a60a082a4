// The server as a service manager and a load balancer see it: readiness notices, a graceful
// stop, a restart onto a second process, PROXY headers from haproxy, and the addresses it
// listens on and connects from.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "velkaro/encrypt.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using velkaro::test::AsyncClient;
using velkaro::test::ByteVec;
using velkaro::test::EchoDestination;
using velkaro::test::IPv4Header;
using velkaro::test::Pattern;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::ServerStart;
using velkaro::test::TempDir;
using velkaro::test::TunnelClient;

// The clients' cipher and the configuration OpsServer writes both take these two values; if one
// side used others, the server could not read a tunnel's header and the echo tests would fail.
const std::string method = "aes-256-cfb";
const std::string password = "ops secret";

// Builds a new cipher for the calling client. A failure is thrown, so it ends the test at that
// point instead of handing a null cipher to a client.
std::shared_ptr<Cipher> cipher() {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error(made.error().message());
  return *made;
}

// The server with a configuration file of one port; settings are more members of its object.
class OpsServer {
public:
  // The lambda handed to StartServer does the whole preparation in one go: it chooses the port,
  // writes the file and names the line that shows the port is listening, so port_ agrees with the
  // file last written. With settings "shutdown_timeout": 30 the object becomes {"port_password":
  // {"<port>": "ops secret"}, "method": "aes-256-cfb", "shutdown_timeout": 30}; empty settings
  // drop the comma too. RestartTest passes fixedPort to put a second server on the first one's
  // port.
  explicit OpsServer(const std::string &settings, std::vector<std::string> extraArgs = {},
                     std::optional<std::uint16_t> fixedPort = std::nullopt) {
    process_ = velkaro::test::StartServer(dir_.path(), [&] {
      port_ = fixedPort ? *fixedPort : velkaro::test::FreeServerPort();
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the server can read it.
      std::ofstream(dir_ / "config.json")
          << fmt::format(R"({{"port_password": {{"{}": "{}"}}, "method": "{}"{}{}}})", port_,
                         password, method, settings.empty() ? "" : ", ", settings);
      std::vector<std::string> args = {"-c", "config.json"};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      return ServerStart{args, {fmt::format("server listening port {} ...", port_)}};
    });
  }
  // SIGKILL skips the graceful stop, which could wait for open tunnels up to shutdown_timeout. A
  // test may have ended the server already, so neither result is looked at. The wait comes before
  // dir_ is destroyed, while the server may still have files there.
  ~OpsServer() {
    process_->Signal(SIGKILL);
    process_->WaitExit(10s);
  }

  std::uint16_t port() const { return port_; }
  Process &process() { return *process_; }
  std::filesystem::path dir() const { return dir_.path(); }

private:
  TempDir dir_{"velkaro-ops"};
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// A tunnel to the echo destination; Echo sends and expects the same bytes back.
class Tunnel {
public:
  // Connects and sends the header naming the echo destination once, for the tunnel's whole life. A
  // failure is kept in connected_ and shows up as a false Echo, so a test needs to check just
  // that.
  Tunnel(std::uint16_t port, std::uint16_t echoPort) : client_(cipher()) {
    connected_ = client_.Connect(port) && client_.Send(IPv4Header(127, 0, 0, 1, echoPort));
  }
  // Give successive calls on one tunnel different seeds: bytes left over from an earlier echo then
  // cannot pass for the new ones.
  bool Echo(std::uint32_t seed) {
    const ByteVec data = PatternBytes(4096, seed);
    if (!connected_ || !client_.Send(data))
      return false;
    std::optional<ByteVec> back = client_.ReadExactly(data.size(), 10s);
    return back && *back == data;
  }
  TunnelClient &client() { return client_; }

private:
  TunnelClient client_;
  bool connected_ = false;
};

// CLOCK_MONOTONIC in microseconds, to be compared with the MONOTONIC_USEC of a reload notice. A
// reading of 12 s and 345678901 ns gives 12345678, the rest of the division being dropped.
std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// A datagram socket that stands in for the service manager's notification socket.
class NotifySocket {
public:
  // The socket has to be bound before the server starts, since the server sends to this path by
  // name. On failure it throws, so no test goes on to wait for notices that cannot arrive.
  explicit NotifySocket(const std::filesystem::path &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notification socket");
  }
  ~NotifySocket() { ::close(fd_); }

  // The next notice, or "" when none came in time.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    // The socket keeps datagram boundaries and order: one recv takes one whole notice, even one of
    // several lines such as "READY=1\nSTATUS=", and notices sent before the call wait in the
    // queue. Skipping a notice in a test would therefore shift the later comparisons.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
      return "";
    char notice[4096];
    const ssize_t n = ::recv(fd_, notice, sizeof notice, 0);
    return n > 0 ? std::string(notice, static_cast<std::size_t>(n)) : "";
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// NOTIFY_SOCKET for the processes started while it lives.
class NotifyEnvironment {
public:
  // The variable belongs to the whole test process and is inherited when a child starts, so this
  // object must exist before the server is made.
  explicit NotifyEnvironment(const std::filesystem::path &socket) {
    ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
  }
  // Without this, servers started by later tests would inherit a path whose socket is gone.
  ~NotifyEnvironment() { ::unsetenv("NOTIFY_SOCKET"); }
  NotifyEnvironment(const NotifyEnvironment &) = delete;
  NotifyEnvironment &operator=(const NotifyEnvironment &) = delete;
};

// The server started with NOTIFY_SOCKET naming the test's stand-in for the service manager.
class ServiceNotifyTest : public ::testing::Test {
protected:
  // The order of these members matters: the directory holds the socket, the socket must be bound
  // and the variable set before the server starts. Destruction runs backwards, so the server is
  // killed while its notification socket still exists.
  TempDir dir_{"velkaro-notify"};
  NotifySocket manager_{dir_ / "notify"};
  NotifyEnvironment environment_{dir_ / "notify"};
  OpsServer server_{""};
};

TEST_F(ServiceNotifyTest, TellsReadyReloadingAndStoppingThroughNotifySocket) {
  NotifySocket &manager = manager_;
  OpsServer &server = server_;
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_NE(server.process().Stdout().find("server listening port"), std::string::npos)
      << "ready before the port listened";

  // The two clock readings enclose the reload: the first is taken before the signal, the second
  // after the notice has arrived, so a stamp made in between must satisfy before <= stamp <=
  // after. A stamp from another clock or in another unit would fall outside.
  const std::uint64_t before = monotonicMicros();
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  const std::string reloading = manager.Next();
  const std::uint64_t after = monotonicMicros();
  unsigned long long stamp = 0;
  // sscanf gives 1 only when the literal text in front matched and a number followed, so this
  // checks the notice's form as well as reading the stamp.
  ASSERT_EQ(std::sscanf(reloading.c_str(), "RELOADING=1\nMONOTONIC_USEC=%llu", &stamp), 1)
      << reloading;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The empty STATUS= is what sets an accepted reload apart from a refused one, whose notice
  // carries the reason there.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=");
  EXPECT_TRUE(server.process().WaitForStdout("password updated", 10s));

  // The stopping notice is read before the exit is awaited, and the exit status of 0 shows that
  // the stop counts as a normal end.
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  std::optional<velkaro::test::ExitStatus> status = server.process().WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
}

TEST_F(ServiceNotifyTest, RefusedReloadShowsItsReasonAsStatusUntilAGoodOne) {
  NotifySocket &manager = manager_;
  OpsServer &server = server_;
  ASSERT_EQ(manager.Next(), "READY=1");
  const std::string good =
      fmt::format(R"({{"port_password": {{"{}": "{}"}}}})", server.port(), password);

  // The file is valid JSON, but the timeout is a string where a number is wanted, so the refusal
  // concerns one key and the status can name it.
  std::ofstream(server.dir() / "config.json", std::ios::trunc)
      << R"({"port_password": {"1": "a"}, "timeout": "long"})";
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  EXPECT_THAT(manager.Next(), ::testing::StartsWith("RELOADING=1\n"));
  // A refused reload still ends in READY=1: the server keeps running, and the service manager
  // would otherwise be left waiting after RELOADING=1.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=reload failed: key \"timeout\": want a whole "
                            "number, got string");

  std::ofstream(server.dir() / "config.json", std::ios::trunc) << good;
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  EXPECT_THAT(manager.Next(), ::testing::StartsWith("RELOADING=1\n"));
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=");
}

// The unit's ExecReload= lines, as the service manager runs them: in order, each through to
// the next only when it succeeded; the exit status of the first that failed, or 0.
int runExecReload(const std::filesystem::path &configFile, pid_t mainPid) {
  // The lines come from the unit template in the source tree, not from a copy in the test, so a
  // change to the template is tested here too.
  std::ifstream unit(std::filesystem::path(VELKARO_SOURCE_DIR) / "dist" /
                     "velkaro-server.service.in");
  const std::filesystem::path bindir =
      std::filesystem::path(velkaro::test::CheckBinary()).parent_path();
  // Replaces name until it is no longer found. The value must not contain name itself, or the loop
  // would not end.
  auto fill = [](std::string line, const std::string &name, const std::string &value) {
    for (std::size_t at; (at = line.find(name)) != std::string::npos;)
      line.replace(at, name.size(), value);
    return line;
  };
  int lines = 0;
  for (std::string line; std::getline(unit, line);) {
    if (!line.starts_with("ExecReload="))
      continue;
    // Counted so that a template with a missing or extra ExecReload= line gives -1 below. Without
    // the count, a template with no such line would run nothing and return 0.
    ++lines;
    line = fill(line.substr(std::string_view("ExecReload=").size()),
                "@VELKARO_SYSCONFDIR@/velkaro/config.json", configFile.string());
    // The service manager would put in $MAINPID itself; here it has to be filled in beforehand, as
    // the shell that runs the line has no such variable from us.
    line =
        fill(fill(line, "@VELKARO_BINDIR@", bindir.string()), "$MAINPID", std::to_string(mainPid));
    Process step("/bin/sh", {"-c", line}, configFile.parent_path());
    std::optional<velkaro::test::ExitStatus> status = step.WaitExit(10s);
    // Stops at the first failing step, so a later one does not run. A step still running after 10
    // s has no exit code and counts as -1.
    if (!status || status->exitCode != 0)
      return status ? status->exitCode : -1;
  }
  return lines == 2 ? 0 : -1;
}

TEST(UnitReloadTest, ExecReloadRefusesABrokenFileAndLeavesTheServerServing) {
  EchoDestination echo;
  OpsServer server("");
  const std::filesystem::path configFile = server.dir() / "config.json";

  // A number stands where the method's name belongs, so the step that checks the file has
  // something to refuse. The file also leaves out the server's real port, so a server that had
  // taken it over would not serve the tunnel below.
  std::ofstream(configFile, std::ios::trunc) << R"({"port_password": {"1": "a"}, "method": 7})";
  EXPECT_NE(runExecReload(configFile, server.process().pid()), 0);
  // Opened after the refused reload, this tunnel shows that the port still accepts and that the
  // old password still holds, which a tunnel from before could not show.
  Tunnel after(server.port(), echo.port());
  EXPECT_TRUE(after.Echo(1)) << "the server stopped serving";
  // The server logs "updating password" on SIGHUP even when the file then proves broken, as
  // JournalStreamTest shows. Its absence therefore means that no signal was sent, not merely that
  // the reload failed.
  EXPECT_EQ(server.process().Stdout().find("updating password"), std::string::npos)
      << "the server was signalled: " << server.process().Stdout();

  // The repaired file names the server's own port and password again, so both steps succeed and
  // the reload goes through.
  std::ofstream(configFile, std::ios::trunc)
      << fmt::format(R"({{"port_password": {{"{}": "{}"}}}})", server.port(), password);
  EXPECT_EQ(runExecReload(configFile, server.process().pid()), 0);
  EXPECT_TRUE(server.process().WaitForStdout("password updated", 10s));
}

// The server's I/O threads, by the name each gives itself, once count of them run; the count
// found when a second passes first.
std::size_t ioThreadsOf(pid_t pid, std::size_t count) {
  // Threads may take a moment to start and name themselves, so the count is repeated up to 100
  // times, 10 ms apart, from zero each time. It ends early on exactly count; more threads than
  // wanted also use up the second and are then reported.
  std::size_t found = 0;
  for (int look = 0; look < 100 && found != count; ++look) {
    if (look > 0)
      std::this_thread::sleep_for(10ms);
    found = 0;
    for (const auto &task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      found += name == "velkaro-io";
    }
  }
  return found;
}

TEST(CoreKeyTest, FileSetsTheIoThreadsUnlessTheCommandLineDoes) {
  // Two CPUs this test may run on (or the one there is), for the server to be pinned to.
  cpu_set_t mine;
  // The test may itself be confined to some CPUs, and taskset can fail on one outside that set, so
  // the CPUs are chosen from the test's own mask.
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine))
      cpus.push_back(cpu);
  const std::string pinned = fmt::format("{}", fmt::join(cpus, ","));
  struct Case {
    const char *core; // the key's value; nullptr: no key
    std::vector<std::string> args;
    std::size_t threads;
  };
  // With two CPUs, "auto" gives 2 threads, the number the server is pinned to and not that of the
  // machine. The value 3 exceeds it, so it cannot be mistaken for "auto" in the third case, where
  // -core overrides the file. Both 0 and a missing key give one thread.
  const Case cases[] = {
      {R"("auto")", {}, cpus.size()},
      {"3", {}, 3},
      {R"("auto")", {"-core", "3"}, 3},
      {"0", {}, 1},
      {nullptr, {}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(
        fmt::format("core {} args {}", c.core ? c.core : "absent", fmt::join(c.args, " ")));
    TempDir dir("velkaro-core");
    // Port 0 lets the system choose a free port, so the cases cannot collide. The log shows the 0
    // from the file, which is the text waited for below.
    std::ofstream(dir / "config.json")
        << fmt::format(R"({{"port_password": {{"0": "a"}}{}{}}})", c.core ? R"(, "core": )" : "",
                       c.core ? c.core : "");
    // The first -c is taskset's list of CPUs, the second is the server's configuration file.
    // taskset replaces itself with the server, so server.pid() is the process whose threads are
    // counted.
    std::vector<std::string> args = {"-c", pinned, velkaro::test::ServerBinary(), "-c",
                                     "config.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process server("/usr/bin/taskset", args, dir.path());
    ASSERT_TRUE(server.WaitForStdout("server listening port 0 ...", 10s)) << server.Stderr();
    EXPECT_EQ(ioThreadsOf(server.pid(), c.threads), c.threads);
  }
}

// The server with its standard output on a file that JOURNAL_STREAM names, or not, as a service
// manager leaves it when it connects the output to the journal.
TEST(JournalStreamTest, LinesCarryTheirPriorityOnlyWhenTheOutputIsTheJournal) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "not the journal");
    TempDir dir("velkaro-journal");
    std::ofstream(dir / "config.json") << R"({"port_password": {"0": "a"}})";
    const std::filesystem::path out = dir / "out";
    // Creates the empty file now, because its device and inode numbers are needed before the
    // server starts. The shell's >> then opens this same file.
    std::ofstream{out};
    struct stat file {};
    ASSERT_EQ(::stat(out.c_str(), &file), 0);
    // JOURNAL_STREAM is "device:inode" of the journal's stream. In the second round the inode is
    // one too high, so the variable is set but does not match the output: the server has to
    // compare the numbers, not just see that the variable exists.
    const std::string stream = fmt::format("{}:{}", file.st_dev, file.st_ino + (journal ? 0 : 1));
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    // The word after the command text becomes $0, which spares quoting the server's path. exec
    // puts the server in the shell's place, so the SIGHUP below reaches the server.
    Process server("/bin/sh", {"-c", "exec \"$0\" -c config.json >>out", test::ServerBinary()},
                   dir.path());
    ::unsetenv("JOURNAL_STREAM");
    auto written = [&] {
      std::ostringstream text;
      text << std::ifstream(out).rdbuf();
      return text.str();
    };
    // Reads the whole file again up to 500 times, 10 ms apart, which makes about five seconds,
    // then looks once more for the answer.
    auto waitFor = [&](const std::string &line) {
      for (int look = 0; look < 500 && written().find(line) == std::string::npos; ++look)
        std::this_thread::sleep_for(10ms);
      return written().find(line) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("server listening port 0 ...\n")) << written() << server.Stderr();
    // A lone brace is not valid JSON, so the reload fails and writes a line at error level, to be
    // compared with the two at information level.
    std::ofstream(dir / "config.json", std::ios::trunc) << "{";
    ASSERT_TRUE(server.Signal(SIGHUP));
    ASSERT_TRUE(waitFor("to update password: ")) << written();
    const std::string prefix = journal ? "<6>" : "", error = journal ? "<3>" : "";
    const std::string date = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    // regex_match has to cover the whole output: exactly these three lines in this order, with <6>
    // before the first two and <3> before the error in the journal round, and nothing before the
    // dates in the other. The raw strings break inside, which supplies each line's newline.
    const std::regex lines(prefix + date + R"(server listening port 0 \.\.\.
)" + prefix + date + R"(updating password
)" + error + date + R"(error parsing config file config\.json to update password: [^\n]+
)");
    EXPECT_TRUE(std::regex_match(written(), lines)) << written();
  }
}

class GracefulStopTest : public ::testing::Test {
protected:
  EchoDestination echo_;
};

TEST_F(GracefulStopTest, OpenTunnelsRunOnWhileTheListenersAreClosed) {
  OpsServer server(R"("shutdown_timeout": 30)");
  Tunnel open(server.port(), echo_.port());
  ASSERT_TRUE(open.Echo(1));

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  // Waiting for this line makes the next check sound: before it, the ports might still be open and
  // the late client could get in.
  ASSERT_TRUE(server.process().WaitForStdout(
      "closed every port, 1 connections still open, waiting up to 30 s for them", 10s));
  TunnelClient late(cipher());
  EXPECT_FALSE(late.Connect(server.port())) << "the port still accepts";
  EXPECT_TRUE(open.Echo(2)) << "the open tunnel was cut";
  EXPECT_FALSE(server.process().WaitExit(300ms)) << "ended with a tunnel open";

  // The last open tunnel goes, and that alone should let the server end.
  open.client().socket().Close();
  std::optional<velkaro::test::ExitStatus> status = server.process().WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  // Less than the 30 s of shutdown_timeout, so the server ended because the tunnel closed and not
  // because the time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
  EXPECT_TRUE(server.process().Stdout().ends_with(" caught signal terminated, exit\n"))
      << server.process().Stdout();
}

TEST_F(GracefulStopTest, EndsOnTheTimeOutOrASecondSignal) {
  struct Case {
    const char *name;
    const char *settings;
    int second; // 0: none
    const char *lastLine;
  };
  // The last line names the signal that ended the server: "terminated" for the first SIGTERM,
  // "interrupt" for the second signal. In the third case the timeout of 60 s is far beyond the 10
  // s allowed for the exit, so just the second signal can explain an exit in time.
  const Case cases[] = {
      {"without shutdown_timeout, at once", "", 0, " caught signal terminated, exit\n"},
      {"after shutdown_timeout", R"("shutdown_timeout": 1)", 0,
       " caught signal terminated, exit\n"},
      {"on a second signal", R"("shutdown_timeout": 60)", SIGINT,
       " caught signal interrupt, exit\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OpsServer server(c.settings);
    Tunnel open(server.port(), echo_.port());
    ASSERT_TRUE(open.Echo(3));
    ASSERT_TRUE(server.process().Signal(SIGTERM));
    // The second signal must arrive while the server waits for its tunnels, so the line announcing
    // the wait is awaited first. Without shutdown_timeout no such line is written, as checked
    // further down.
    if (*c.settings != '\0') {
      ASSERT_TRUE(server.process().WaitForStdout("1 connections still open", 10s));
    }
    if (c.second != 0) {
      ASSERT_TRUE(server.process().Signal(c.second));
    }
    std::optional<velkaro::test::ExitStatus> status = server.process().WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode, 0);
    EXPECT_TRUE(server.process().Stdout().ends_with(c.lastLine)) << server.process().Stdout();
    if (*c.settings == '\0') {
      EXPECT_EQ(server.process().Stdout().find("still open"), std::string::npos);
    }
    EXPECT_EQ(open.client().socket().WaitClosed(10s), std::optional<std::size_t>(0))
        << "the tunnel outlived the server";
  }
}

// What the stream of tunnels came to.
struct Figures {
  // Atomic because the thread running the tunnels updates them while the test's own thread reads
  // tried. A tunnel adds to done however it ends, so done equal to tried means that none is stuck.
  std::atomic<int> tried{0}, refused{0}, cut{0}, done{0};
  std::atomic<std::uint64_t> bytesChecked{0};
};

constexpr std::size_t chunk = 4096;
constexpr int chunksPerTunnel = 8;

// One tunnel's life: a few echoed chunks, some time apart, so that tunnels are open on the old
// server when it stops.
asio::awaitable<void> tunnelLife(std::shared_ptr<Cipher> cipherTemplate, tcp::endpoint server,
                                 std::uint16_t echoPort, int seed, Figures &figures) {
  auto executor = co_await asio::this_coro::executor;
  AsyncClient client(static_cast<asio::io_context &>(executor.context()), cipherTemplate);
  ++figures.tried;
  // Connect gives an error code, so true means failure. The tunnel counts as refused and done, but
  // not as cut.
  if (co_await client.Connect(server)) {
    ++figures.refused;
    ++figures.done;
    co_return;
  }
  // Two generators with one seed: out fills the chunks sent and in checks those that come back.
  // Both advance chunk by chunk, so a lost, repeated or reordered piece shows as a mismatch.
  Pattern out(static_cast<std::uint64_t>(seed)), in(static_cast<std::uint64_t>(seed));
  std::vector<std::uint8_t> sent(chunk), back(chunk);
  bool whole = !co_await client.Send(velkaro::test::LoopbackHeader(echoPort));
  asio::steady_timer pause(executor);
  for (int i = 0; whole && i < chunksPerTunnel; ++i) {
    out.Fill(sent);
    // Send gives an error code, hence the negation. The chain stops at the first failure, so
    // nothing is awaited from a connection that is already broken.
    whole = !co_await client.Send(sent) && co_await client.ReceiveExactly(back) && in.Check(back);
    if (whole)
      figures.bytesChecked += chunk;
    // Eight pauses of 25 ms keep a tunnel open for at least 200 ms. With a new one every 20 ms,
    // about ten are open at any moment in the stream, so some are bound to be open when the old
    // server stops.
    pause.expires_after(25ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!whole)
    ++figures.cut;
  client.Close();
  ++figures.done;
}

TEST(RestartTest, SecondServerOnTheSamePortsTakesOverWithoutRefusingOrCutting) {
  // A network namespace of its own keeps the kernel setting changed below away from the rest of
  // the machine.
  if (!velkaro::test::EnterOwnNetworkNamespace())
    GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN): restart not tested";
  // With this setting, connections waiting in the queue of a closing listener move to another
  // listener on the same port. Without it they would be reset, and the test would count tunnels
  // cut or refused that the server could not have saved.
  if (!(std::ofstream("/proc/sys/net/ipv4/tcp_migrate_req") << "1\n"))
    GTEST_SKIP() << "net.ipv4.tcp_migrate_req cannot be set (Linux before 5.14)";
  EchoDestination echo;
  // reuse_port lets both processes listen on one port at the same time, and the 20 s are ample for
  // tunnels that live a fraction of a second.
  const std::string settings = R"("reuse_port": true, "shutdown_timeout": 20)";
  auto first = std::make_unique<OpsServer>(settings);
  const std::uint16_t port = first->port();

  asio::io_context io;
  Figures figures;
  constexpr int tunnels = 150; // one every 20 ms: three seconds
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer every(io);
        for (int i = 0; i < tunnels; ++i) {
          asio::co_spawn(io,
                         tunnelLife(cipher(), {asio::ip::make_address("127.0.0.1"), port},
                                    echo.port(), i, figures),
                         asio::detached);
          every.expires_after(20ms);
          co_await every.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // The tunnels run on a thread of their own, so that the stream goes on while this one starts and
  // stops servers.
  std::thread driver([&] { io.run(); });

  // About 35 tunnels have started by now, 700 ms at one every 20 ms. The second server is started
  // before the first is told to stop, so there is no moment without a listener.
  std::this_thread::sleep_for(700ms);
  OpsServer second(settings, {}, port);
  ASSERT_TRUE(first->process().Signal(SIGTERM));
  ASSERT_TRUE(first->process().WaitForStdout("connections still open", 10s));
  const int triedAtStop = figures.tried.load();
  // Longer than the 20 s of shutdown_timeout, so even a stop that runs into its limit is seen to
  // end.
  std::optional<velkaro::test::ExitStatus> status = first->process().WaitExit(30s);
  // io.run returns once the stream and its tunnels have finished. The counts are final, and the
  // objects the coroutines refer to free to go, just from here on.
  driver.join();

  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  EXPECT_TRUE(first->process().Stdout().ends_with(" caught signal terminated, exit\n"));
  std::printf("restart: %d tunnels tried (%d before the old server's stop), %d refused, %d cut, "
              "%llu bytes checked\n",
              figures.tried.load(), triedAtStop, figures.refused.load(), figures.cut.load(),
              static_cast<unsigned long long>(figures.bytesChecked.load()));
  EXPECT_EQ(figures.tried.load(), tunnels);
  EXPECT_EQ(figures.done.load(), tunnels);
  EXPECT_EQ(figures.refused.load(), 0);
  EXPECT_EQ(figures.cut.load(), 0);
  // 150 tunnels of 8 chunks of 4096 bytes make 4915200 bytes. An exact match shows that every
  // tunnel was echoed in full.
  EXPECT_EQ(figures.bytesChecked.load(), std::uint64_t{tunnels} * chunk * chunksPerTunnel);
  // The stop must fall inside the stream, with more than 10 tunnels tried before it and more than
  // 10 still to come. Otherwise finding none refused or cut would say nothing about the handover.
  EXPECT_GT(triedAtStop, 10);
  EXPECT_LT(triedAtStop, tunnels - 10) << "the stop came after the stream";
}

// Echoes one tunnel's bytes from a client bound to a loopback address of its own, so that the
// server's log can tell that client apart from the balancer; the client's address, or none.
std::optional<tcp::endpoint> echoFrom(const std::string &clientAddress, const tcp::endpoint &to,
                                      std::uint16_t echoPort) {
  asio::io_context io;
  AsyncClient client(io, cipher());
  std::optional<tcp::endpoint> local;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        client.socket().open(tcp::v4());
        // Port 0 leaves the choice of port to the system. The socket has to be opened and bound
        // before Connect, or the system would choose the source address too.
        client.socket().bind({asio::ip::make_address(clientAddress), 0});
        if (co_await client.Connect(to))
          co_return;
        std::vector<std::uint8_t> data(1000, 0x5A), back(1000);
        if (co_await client.Send(velkaro::test::LoopbackRequest(echoPort, data)) ||
            !co_await client.ReceiveExactly(back) || back != data)
          co_return;
        // Set only after the echo came back whole, so an empty result stands for any failure on
        // the way. The port is read while the socket is still connected, for comparison with the
        // server's log.
        local = client.socket().local_endpoint();
      },
      asio::detached);
  // Returns as soon as the coroutine has finished; the 20 s bound a server that neither answers
  // nor closes.
  io.run_for(20s);
  return local;
}

// haproxy in front of the server, in its own directory, until destroyed.
class Haproxy {
public:
  Haproxy(std::uint16_t serverPort, const std::string &sendProxy) {
    // Another process may take the port between its choice and haproxy's bind. An attempt that
    // does not come to listen is dropped with its process, and the next one writes a new file with
    // a new port, five times at most.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = velkaro::test::FreeServerPort();
      std::ofstream(dir_ / "haproxy.cfg") << fmt::format(R"(global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend clients
  bind 127.0.0.1:{}
  default_backend servers
backend servers
  server one 127.0.0.1:{} {}
)",
                                                         port_, serverPort, sendProxy);
      // -db keeps haproxy in the foreground, so the Process object holds haproxy itself and not a
      // parent that has already left.
      auto started = std::make_unique<Process>("/usr/sbin/haproxy",
                                               std::vector<std::string>{"-db", "-f", "haproxy.cfg"},
                                               dir_.path().string());
      if (listens())
        process_ = std::move(started);
    }
    if (!process_)
      throw std::runtime_error("haproxy did not start");
  }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

private:
  // Tries to connect up to 200 times, 25 ms apart, for about five seconds. A successful probe is
  // closed at once.
  bool listens() const {
    for (int i = 0; i < 200; ++i) {
      velkaro::test::TestSocket probe;
      if (probe.Connect("127.0.0.1", port_))
        return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TempDir dir_{"velkaro-haproxy"};
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(ProxyProtocolTest, HaproxyPassesTheClientAddressInBothVersions) {
  if (!std::filesystem::exists("/usr/sbin/haproxy"))
    GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
  EchoDestination echo;
  for (const std::string sendProxy : {"send-proxy", "send-proxy-v2"}) {
    SCOPED_TRACE(sendProxy);
    OpsServer server(R"("proxy_protocol_from": ["127.0.0.1/32", "::1"])", {"-d"});
    Haproxy balancer(server.port(), sendProxy);
    std::optional<tcp::endpoint> client = echoFrom("127.0.0.3", balancer.endpoint(), echo.port());
    ASSERT_TRUE(client) << server.process().Stdout();
    const std::string seen = fmt::format("new client 127.0.0.3:{}->", client->port());
    EXPECT_TRUE(server.process().WaitForStdout(seen, 10s)) << server.process().Stdout();
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("closed pipe 127.0.0.3:{}<->127.0.0.1:{}", client->port(), echo.port()), 10s));
  }
}

TEST(ProxyProtocolTest, HeaderIsRequiredFromListedPeersAndIgnoredFromOthers) {
  EchoDestination echo;
  OpsServer server(R"("proxy_protocol_from": ["127.0.0.1"])");
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());

  // A client that speaks to the server directly from a balancer's address is refused.
  EXPECT_FALSE(echoFrom("127.0.0.1", to, echo.port()));
  EXPECT_TRUE(server.process().WaitForStdout("error getting PROXY header 127.0.0.1:", 10s));
  EXPECT_TRUE(server.process().WaitForStdout("no PROXY header", 10s));

  // From elsewhere a client is served as without the setting,
  EXPECT_TRUE(echoFrom("127.0.0.5", to, echo.port()));
  // and a header it sends is taken for the client's encrypted stream, not for an address.
  asio::io_context io;
  // A plain socket, since the header must go out as readable text and not through a client that
  // encrypts it.
  tcp::socket raw(io);
  raw.open(tcp::v4());
  raw.bind({asio::ip::make_address("127.0.0.6"), 0});
  raw.connect(to);
  // This address appears nowhere else in the test, so finding it in the log would mean that the
  // server had believed the header of an unlisted peer.
  const std::string header = "PROXY TCP4 198.51.100.9 127.0.0.1 4242 443\r\n";
  asio::write(raw, asio::buffer(header + std::string(64, 'x')));
  EXPECT_TRUE(server.process().WaitForStdout("error getting request 127.0.0.6:", 10s))
      << server.process().Stdout();
  EXPECT_EQ(server.process().Stdout().find("198.51.100.9"), std::string::npos);
}

TEST(ProxyProtocolTest, HeaderInPiecesWaitsForTheRestWithinTheReadTimeOut) {
  EchoDestination echo;
  // The 2 is the read timeout in seconds: pieces 100 ms apart stay well within it, and the silent
  // case runs into it long before the 10 s allowed for the log line.
  OpsServer server(R"("proxy_protocol_from": ["127.0.0.0/8"])", {"-d", "-t", "2"});
  const std::string v1 = "PROXY TCP4 203.0.113.9 127.0.0.1 4242 443\r\n";
  const ByteVec v2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                      0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 203,  0,    113,  10,
                      127,  0,    0,    1,    0x10, 0x93, 0x01, 0xBB}; // 203.0.113.10:4243
  struct Case {
    const char *name;
    std::vector<ByteVec> pieces; // sent 100 ms apart
    bool thenClose;              // the client gives up before its stream
    const char *logged;
  };
  // The cuts fall in awkward places. The v1 text is split into "PRO", "XY TCP4 203.0.113" and the
  // rest, so both the first word and the address are broken. A v2 header has a fixed part of 16
  // bytes: a cut at 14 falls inside it, one at 18 among the addresses after it.
  const Case cases[] = {
      {"v1 in three pieces",
       {ByteVec(v1.begin(), v1.begin() + 3), ByteVec(v1.begin() + 3, v1.begin() + 20),
        ByteVec(v1.begin() + 20, v1.end())},
       false,
       "new client 203.0.113.9:4242->"},
      {"v2 in two pieces",
       {ByteVec(v2.begin(), v2.begin() + 14), ByteVec(v2.begin() + 14, v2.end())},
       false,
       "new client 203.0.113.10:4243->"},
      {"v1 cut short",
       {ByteVec(v1.begin(), v1.begin() + 20)},
       true,
       "error getting PROXY header 127.0.0.1:{} unexpected EOF"},
      {"v2 silent half-way",
       {ByteVec(v2.begin(), v2.begin() + 18)},
       false,
       "error getting PROXY header 127.0.0.1:{} i/o timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(server.port()));
    for (const ByteVec &piece : c.pieces) {
      // Sent through the bare socket, since the PROXY header comes in clear before the encrypted
      // stream that client.Send starts.
      ASSERT_TRUE(client.socket().SendAll(piece));
      std::this_thread::sleep_for(100ms);
    }
    // The text comes from the table, so fmt cannot check it while compiling and needs
    // fmt::runtime. The client's port fills the {} of the error lines; the "new client" lines have
    // no {} and ignore it.
    const std::string logged = fmt::format(fmt::runtime(c.logged), client.socket().LocalPort());
    // Cases that expect a client must also carry data, which shows that no byte of the stream was
    // lost with the header. Of the others, one closes and the last stays open and silent, which
    // brings on the timeout.
    if (std::string_view(c.logged).starts_with("new client")) {
      const ByteVec data = PatternBytes(3000, 7);
      ByteVec request = IPv4Header(127, 0, 0, 1, echo.port());
      request.insert(request.end(), data.begin(), data.end());
      ASSERT_TRUE(client.Send(request));
      EXPECT_EQ(client.ReadExactly(data.size(), 10s), data);
    } else if (c.thenClose) {
      client.socket().Close();
    }
    EXPECT_TRUE(server.process().WaitForStdout(logged, 10s)) << server.process().Stdout();
  }
}

// A destination on 127.0.0.1 and ::1 that tells from which address each tunnel came.
class PeerRecorder {
public:
  // IPv4 takes a port of the system's choice and IPv6 then the same one, so a single port number
  // serves whichever address a name leads to. v6_only keeps the two sockets apart.
  PeerRecorder() {
    v4_.open(tcp::v4());
    v4_.bind({asio::ip::make_address("127.0.0.1"), 0});
    v4_.listen();
    port_ = v4_.local_endpoint().port();
    v6_.open(tcp::v6());
    v6_.set_option(asio::ip::v6_only(true));
    v6_.bind({asio::ip::make_address("::1"), port_});
    v6_.listen();
    // Non-blocking, so that Next can look at both acceptors in turn without getting stuck on one
    // that has no connection waiting.
    v4_.non_blocking(true);
    v6_.non_blocking(true);
  }
  std::uint16_t port() const { return port_; }
  // The peer of the next connection, on either address.
  std::optional<asio::ip::address> Next() {
    // Looks at both acceptors up to 1000 times, 10 ms apart, for about ten seconds. The accepted
    // socket closes on return, as just its peer address is wanted.
    for (int i = 0; i < 1000; ++i) {
      for (tcp::acceptor *acceptor : {&v4_, &v6_}) {
        asio::error_code ec;
        tcp::socket accepted = acceptor->accept(ec);
        if (!ec)
          return accepted.remote_endpoint().address();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

private:
  asio::io_context io_;
  tcp::acceptor v4_{io_}, v6_{io_};
  std::uint16_t port_ = 0;
};

TEST(AddressesTest, ListensWhereToldAndConnectsFromTheOutboundAddress) {
  PeerRecorder destination;
  OpsServer server(R"("listen_address": "127.0.0.2", "outbound_address": ["127.0.0.2"],
                      "prefer_ipv4": true)");
  TunnelClient elsewhere(cipher());
  EXPECT_FALSE(elsewhere.Connect(server.port(), "127.0.0.1")) << "listens beyond its address";

  const ByteVec byName = velkaro::test::DomainHeader("localhost", destination.port());
  for (const ByteVec &header : {IPv4Header(127, 0, 0, 1, destination.port()), byName}) {
    TunnelClient client(cipher());
    ASSERT_TRUE(client.Connect(server.port(), "127.0.0.2"));
    ASSERT_TRUE(client.Send(header));
    EXPECT_EQ(destination.Next(), asio::ip::make_address("127.0.0.2"));
  }
}

TEST(AddressesTest, WithoutSettingsConnectsFromTheSystemsChoice) {
  PeerRecorder destination;
  OpsServer server("");
  TunnelClient client(cipher());
  ASSERT_TRUE(client.Connect(server.port(), "127.0.0.1"));
  ASSERT_TRUE(client.Send(IPv4Header(127, 0, 0, 1, destination.port())));
  EXPECT_EQ(destination.Next(), asio::ip::make_address("127.0.0.1"));
}

} // namespace
} // namespace velkaro
