// Runs the built server binary through every way start-up can end, and through starts that
// succeed and keep the server running until a signal stops it.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/binaries.h"
#include "support/ending.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/server.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::Ending;
using test::Process;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// What follows an unknown method's line.
const std::string knownMethods = "the methods are: aes-128-cfb aes-192-cfb aes-256-cfb bf-cfb "
                                 "cast5-cfb chacha20 des-cfb rc4 rc4-md5 salsa20 table\n";

const std::string binary = test::ServerBinary();

// Starts with the path the server is run by, so it is put together from binary, which has to be
// defined first: globals of one source file that are initialised at run time are set in the order
// of their definitions.
const std::string usage = "Usage of " + binary + ":\n" +
                          "  -c=\"config.json\": specify config file\n"
                          "  -core=0: maximum number of CPU cores to use, by default one core is "
                          "used\n"
                          "  -d=false: print debug message\n"
                          "  -k=\"\": password\n"
                          "  -m=\"\": encryption method, default: aes-256-cfb\n"
                          "  -p=0: server port\n"
                          "  -t=300: timeout in seconds\n"
                          "  -version=false: print version\n";

const std::string version = "velkarod version 1.1.4\n";
const std::string needBoth = "must specify both port and password\n";
const std::string ignored = "given port_password, ignore server_port and password option\n";

// Distinct ports, as texts for the command line, that no test's connecting socket takes meanwhile.
std::vector<std::string> freePorts(size_t count) {
  std::vector<std::string> ports;
  for (std::uint16_t port : test::QuietPorts(count))
    ports.push_back(std::to_string(port));
  return ports;
}

// Each test runs the server in a fresh working directory of its own.
class StartupE2ETest : public ::testing::Test {
protected:
  // Files named by path relative to the working directory; a name ending in "/" is a directory.
  void Create(const std::map<std::string, std::string> &files) {
    velkaro::test::CreateFiles(dir_, files);
  }

  std::unique_ptr<Process> Start(const std::vector<std::string> &args) {
    return std::make_unique<Process>(binary, args, dir_.string());
  }

  // Has to stand before dir_, since members are initialised in the order of their declaration and
  // dir_ takes its path from here. In the other order path() would be called on an object not yet
  // constructed.
  velkaro::test::TempDir temp_{"velkaro-e2e"};
  const std::filesystem::path dir_ = temp_.path();
};

// Every start here must end by itself: 2 for help and for a command line that cannot be parsed, 1
// for a configuration that is refused, 0 for the version. Some cases pin down the order of the
// checks. The version with a broken config.json ends with 0, so the file does not matter to it,
// while -version -nope ends with 2, so parsing goes on after -version. An unknown method with
// neither port nor password gives the method's error, not needBoth.
TEST_F(StartupE2ETest, EndsWithTheRightStatusAndMessage) {
  // The raw string ends at the first parenthesis followed by a quote, so the text is
  // {"server_port": 9000, with a trailing comma and no closing brace, which is not valid JSON.
  const std::string brokenJson = R"({"server_port": 9000,)";
  const Ending cases[] = {
      {"short help", {"-h"}, {}, 2, Eq(usage)},
      {"long help", {"-help"}, {}, 2, Eq(usage)},
      {"help with two hyphens", {"--help", "-p", "1"}, {}, 2, Eq(usage)},
      {"short help with two hyphens", {"--h"}, {}, 2, Eq(usage)},
      {"undefined option", {"-x"}, {}, 2, Eq("flag provided but not defined: -x\n" + usage)},
      {"missing value", {"-k", "pw", "-p"}, {}, 2, Eq("flag needs an argument: -p\n" + usage)},
      {"bad integer",
       {"-p", "90a"},
       {},
       2,
       Eq("invalid value \"90a\" for flag -p: parse error\n" + usage)},
      {"integer out of range",
       {"-core=99999999999999999999"},
       {},
       2,
       Eq("invalid value \"99999999999999999999\" for flag -core: value out of range\n" + usage)},
      {"bad boolean",
       {"-d=yes"},
       {},
       2,
       Eq("invalid boolean value \"yes\" for -d: parse error\n" + usage)},
      {"bad syntax", {"---p", "1"}, {}, 2, Eq("bad flag syntax: ---p\n" + usage)},
      {"equals without name", {"-=1"}, {}, 2, Eq("bad flag syntax: -=1\n" + usage)},
      {"version alone", {"-version"}, {}, 0, Eq(""), Eq(version)},
      {"version with two hyphens", {"--version", "-d"}, {}, 0, Eq(""), Eq(version)},
      {"version ignores a broken config file",
       {"-version", "-p", "1", "-k", "x"},
       {{"config.json", brokenJson}},
       0,
       Eq(""),
       Eq(version)},
      {"version before an undefined option",
       {"-version", "-nope"},
       {},
       2,
       Eq("flag provided but not defined: -nope\n" + usage)},
      {"version switched off", {"-version=false"}, {}, 1, Eq(needBoth)},
      {"no config, no port, no password", {}, {}, 1, Eq(needBoth)},
      {"port without password", {"-p", "9000"}, {}, 1, Eq(needBoth)},
      {"password without port", {"-k", "secret"}, {}, 1, Eq(needBoth)},
      {"empty config object", {}, {{"config.json", "{}"}}, 1, Eq(needBoth)},
      {"config with only null", {"-k", "x"}, {{"config.json", "null"}}, 1, Eq(needBoth)},
      {"zero port from the options", {"-p", "0", "-k", "x"}, {}, 1, Eq(needBoth)},
      {"invalid JSON even with port and password",
       {"-p", "9000", "-k", "secret"},
       {{"config.json", brokenJson}},
       1,
       MatchesRegex("error reading config\\.json: [^\n]+\n")},
      {"empty config file",
       {"-p", "9000", "-k", "secret"},
       {{"config.json", ""}},
       1,
       MatchesRegex("error reading config\\.json: [^\n]+\n")},
      {"port written as text",
       {"-c", "my.json"},
       {{"my.json", R"({"server_port": "9000", "password": "x"})"}},
       1,
       Eq("error reading my.json: key \"server_port\": want a whole number, got string\n")},
      {"config is a directory",
       {"-c", "conf.d", "-p", "1", "-k", "x"},
       {{"conf.d/", ""}},
       1,
       Eq("error reading conf.d: Is a directory\n")},
      {"config below a file",
       {"-c", "plain/config.json"},
       {{"plain", "{}"}},
       1,
       Eq("error reading plain/config.json: Not a directory\n")},
      {"unknown method option",
       {"-p", "9000", "-k", "x", "-m", "rot13"},
       {},
       1,
       Eq("Unsupported encryption method: rot13\n" + knownMethods)},
      {"unknown method in file",
       {},
       {{"config.json", R"({"server_port": 9000, "password": "x", "method": "aes-512-cfb"})"}},
       1,
       Eq("Unsupported encryption method: aes-512-cfb\n" + knownMethods)},
      {"negative timeout option",
       {"-p", "9000", "-k", "x", "-t", "-1"},
       {},
       1,
       Eq("invalid timeout -1: must not be negative\n")},
      {"negative timeout in the file",
       {},
       {{"config.json", R"({"server_port": 9000, "password": "x", "timeout": -30})"}},
       1,
       Eq("error reading config.json: key \"timeout\": invalid timeout -30: must not be "
          "negative\n")},
      {"request time-out of the wrong kind",
       {},
       {{"config.json", R"({"server_port": 9000, "password": "x", "request_timeout": "5"})"}},
       1,
       Eq("error reading config.json: key \"request_timeout\": want a whole number, got "
          "string\n")},
      {"metrics address as a number",
       {"-p", "9000", "-k", "x"},
       {{"config.json", R"({"metrics": 9184})"}},
       1,
       Eq("error reading config.json: key \"metrics\": want a string, got number\n")},
      {"method checked before the port map",
       {"-m", "rot13"},
       {},
       1,
       Eq("Unsupported encryption method: rot13\n" + knownMethods)},
  };
  for (const Ending &c : cases)
    velkaro::test::ExpectEnding(binary, c);
}

struct Running {
  const char *name;
  std::vector<std::string> args; // "PORT" stands for a free port
  std::map<std::string, std::string> files;
  // A case that gives no text expects standard error to stay empty.
  Matcher<std::string> err = Eq("");
};

// Starts every case at once, each in its own working directory, checks that none ends by itself,
// then stops each with a signal.
TEST_F(StartupE2ETest, KeepsRunningUntilStopped) {
  // Here PORT stands inside quotes, as a JSON key has to be a string. The cases with server_port
  // have it bare, so that the replacement gives a whole number; in quotes the file would be
  // refused, as a case of the test above shows.
  const std::string portMap = R"({"port_password": {"PORT": "file-pw"}})";
  // Several cases are the counterpart of one that ends with an error. A time-out of 0 is accepted
  // where -1 is refused, and a missing file named by -c does not matter when the options give port
  // and password. The argument -zzz would end the start with status 2, like -x, if it were parsed;
  // after serve or a double hyphen it is not. With a port map, -p 1 or a password is passed over
  // with a notice.
  const Running cases[] = {
      {"port and password options", {"-p", "PORT", "-k", "secret"}, {}},
      {"options in equals form", {"--p=PORT", "-k=secret", "-t=0", "-d=false"}, {}},
      {"table method without config", {"-p", "PORT", "-k", "secret", "-m", "table"}, {}},
      {"method and port from the file",
       {"-k", "secret"},
       {{"config.json", R"({"server_port": PORT, "method": "rc4-md5", "timeout": 600})"}}},
      {"table method from the file",
       {},
       {{"config.json", R"({"server_port": PORT, "password": "x", "method": "table"})"}}},
      {"port map with password option", {"-k", "secret"}, {{"config.json", portMap}}, Eq(ignored)},
      {"port map with port option", {"-p", "1"}, {{"config.json", portMap}}, Eq(ignored)},
      {"port map and password in the file",
       {},
       {{"config.json", R"({"password": "x", "port_password": {"PORT": "y"}})"}},
       Eq(ignored)},
      {"port map alone", {}, {{"config.json", portMap}}},
      {"case-insensitive keys and unknown keys",
       {},
       {{"config.json", R"({"Server_Port": PORT, "PASSWORD": "x", "workers": 4})"}}},
      {"missing config named by -c", {"-c", "absent.json", "-p", "PORT", "-k", "x"}, {}},
      {"arguments after a non-option ignored", {"-p", "PORT", "-k", "x", "serve", "-zzz"}, {}},
      {"arguments after double hyphen ignored", {"-p", "PORT", "-k", "x", "--", "-zzz"}, {}},
      {"negative core", {"-p", "PORT", "-k", "x", "-core", "-1"}, {}},
      {"debug switch", {"-p", "PORT", "-k", "x", "-d"}, {}},
  };
  // Each case serves a port of its own, all found free together so that no two are the same.
  const std::vector<std::string> ports = freePorts(std::size(cases));
  // Shared by the two lambdas below: start sets it and withPort reads it through its reference, so
  // it must be set before any text is filled in.
  std::string port;
  // Searches from the beginning after each replacement until none is left. This ends because a
  // port is all digits and so never puts a new PORT into the text.
  auto withPort = [&](std::string text) {
    for (size_t at; (at = text.find("PORT")) != std::string::npos;)
      text.replace(at, 4, port);
    return text;
  };
  // Also called again for a case whose port was taken. The directory then exists already, which
  // create_directories accepts, and the files are overwritten with the new port, since ofstream
  // truncates by default.
  auto start = [&](size_t i, std::string free) {
    port = std::move(free);
    std::filesystem::path dir = dir_ / std::to_string(i);
    std::filesystem::create_directories(dir);
    for (const auto &[name, content] : cases[i].files)
      std::ofstream(dir / name, std::ios::binary) << withPort(content);
    std::vector<std::string> args;
    for (const std::string &arg : cases[i].args)
      args.push_back(withPort(arg));
    return std::make_unique<Process>(binary, args, dir.string());
  };

  std::vector<std::unique_ptr<Process>> servers;
  for (size_t i = 0; i < std::size(cases); ++i)
    servers.push_back(start(i, ports[i]));
  // A case is up once it listens, however loaded the machine. A port found free can be taken by
  // a test running alongside before the server binds it: that case starts again on another.
  for (size_t i = 0; i < servers.size(); ++i)
    for (int retry = 0; retry < 3 && !servers[i]->WaitForStdout("server listening port ", 20s) &&
                        servers[i]->Stdout().find("Address already in use") != std::string::npos;
         ++retry)
      servers[i] = start(i, freePorts(1)[0]);

  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Process &server = *servers[i];
    ASSERT_FALSE(server.WaitExit(0ms))
        << "ended by itself; stderr: " << server.Stderr() << " stdout: " << server.Stdout();
    EXPECT_THAT(server.Stderr(), cases[i].err);
    // Interrupt for every second case, terminate for the others.
    bool interrupt = i % 2 == 1;
    ASSERT_TRUE(server.Signal(interrupt ? SIGINT : SIGTERM));
  }
  // A loop of its own, after every server has its signal, so that they shut down side by side and
  // a slow one does not hold up the others.
  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Process &server = *servers[i];
    std::optional<test::ExitStatus> status = server.WaitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode, 0);
    // Has to follow the same parity as the signals sent above: case 0 got SIGTERM and must log
    // terminated, case 1 got SIGINT and must log interrupt.
    const char *line =
        i % 2 == 1 ? " caught signal interrupt, exit\n" : " caught signal terminated, exit\n";
    EXPECT_THAT(server.Stdout(), AllOf(HasSubstr(line), EndsWith(line)));
  }
}

// A "table" that the merge with a configuration file replaces is said in the log; without a
// file, table is what serves, and nothing is said.
TEST_F(StartupE2ETest, SaysWhenTableIsReplaced) {
  const std::string replaced =
      " method table is replaced by aes-256-cfb, as with every configuration file\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *file; // nullptr: none
    bool said;
  };
  const Case cases[] = {
      {"from the file", {}, R"({"port_password": {"0": "x"}, "method": "table"})", true},
      {"from the option", {"-m", "table"}, R"({"port_password": {"0": "x"}})", true},
      {"option over the file's",
       {"-m", "rc4-md5"},
       R"({"port_password": {"0": "x"}, "method": "table"})",
       false},
      {"without a file", {"-p", freePorts(1).front(), "-k", "x", "-m", "table"}, nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory. Without this the last one would find the file of the case
    // before it and no longer run without a configuration. On the first round there is nothing to
    // remove, which is not an error.
    std::filesystem::remove(dir_ / "config.json");
    if (c.file != nullptr)
      Create({{"config.json", c.file}});
    std::unique_ptr<Process> server = Start(c.args);
    ASSERT_TRUE(server->WaitForStdout(" ...\n", 10s)) << server->Stdout() << server->Stderr();
    // The output is read once, straight after the wait above, so the notice has to be logged
    // before the text waited for.
    EXPECT_EQ(server->Stdout().find(replaced) != std::string::npos, c.said) << server->Stdout();
  }
}

TEST_F(StartupE2ETest, HangUpDoesNotStopTheServer) {
  std::unique_ptr<Process> server = Start({"-p", freePorts(1).front(), "-k", "secret"});
  // A hang-up before start-up holds it would end the process, which is not what this guards.
  ASSERT_TRUE(server->WaitForStdout(" ...\n", 60s)) << server->Stdout();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server->Signal(SIGHUP));
    // Signals of one kind that are still pending merge into one, so the pause gives the server
    // time to take each hang-up by itself.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(server->WaitExit(200ms)) << "a hang-up ended the server";
  ASSERT_TRUE(server->Signal(SIGTERM));
  std::optional<test::ExitStatus> status = server->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
  // MatchesRegex has to match the whole output: the optional group takes the earlier lines, and
  // the last line must be a date of ten characters, a time of eight and then the message.
  EXPECT_THAT(server->Stdout(), MatchesRegex("(.*\n)?[0-9/]{10} [0-9:]{8} caught signal "
                                             "terminated, exit\n"));
}

// The configuration file is a FIFO, so start-up is provably under way (blocked reading it) when
// the hang-up arrives; the hang-up must not end the process.
// Whether the process blocks the hang-up signal, as /proc tells.
bool holdsHangUp(pid_t pid) {
  // If the process has already gone, the file does not open, the loop reads nothing and the answer
  // is false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // SigBlk is a hexadecimal mask in which signal n has bit n - 1. SIGHUP is 1 on Linux, so its bit
  // is the lowest: a mask ending in 4001 has it set, one ending in 4000 does not. substr(7) drops
  // the seven characters of the label, and stoull skips the blanks after it.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:"))
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
  return false;
}

// A signal that arrives while it is blocked stays pending and is delivered once it is unblocked.
// The test waits for the block, sends the hang-up, checks that nothing has been printed yet, and
// then expects the reload that the pending signal brings.
TEST_F(StartupE2ETest, HangUpDuringStartUpIsHeld) {
  const std::string port = freePorts(1).front();
  Create({{"config.json",
           velkaro::test::SlowToDecode(R"({"server_port": )" + port + R"(, "password": "x"})")}});
  std::unique_ptr<Process> server = Start({});
  bool held = false;
  // Looks up to 1000 times, a millisecond apart. Sending the signal sooner could run into its
  // default action, which ends the process.
  for (int attempt = 0; attempt < 1000 && !held; ++attempt) {
    held = holdsHangUp(server->pid());
    if (!held)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(server->Signal(SIGHUP));
  // Looked at after sending, not before: output still empty now shows that the signal went out
  // first. Checked earlier, start-up could still end in between.
  ASSERT_EQ(server->Stdout(), "") << "start-up ended before the hang-up came";

  // Handled once serving starts, as a reload.
  EXPECT_TRUE(server->WaitForStdout(" password updated\n", 60s)) << server->Stdout();
  EXPECT_FALSE(server->WaitExit(100ms)) << "stderr: " << server->Stderr();
  EXPECT_EQ(server->Stderr(), "");
  ASSERT_TRUE(server->Signal(SIGTERM));
  std::optional<test::ExitStatus> status = server->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
}

TEST(ProcessTest, ReportsExecFailureAndSignalDeath) {
  // A program that cannot be executed is reported by an exception from the constructor, not as a
  // child that ends with an error status.
  EXPECT_THROW(Process("/nonexistent/velkaro", {}, "/"), std::system_error);

  // exec replaces the shell by sleep under the same process id, so the SIGKILL below hits the
  // sleep itself and leaves no child of the shell running.
  Process sleeper("/bin/sh", {"-c", "echo ready; echo oops >&2; exec sleep 30"}, "/");
  EXPECT_TRUE(sleeper.WaitForStdout("ready", 5s));
  EXPECT_TRUE(sleeper.WaitForStderr("oops", 5s));
  EXPECT_FALSE(sleeper.WaitForStdout("never", 50ms));
  EXPECT_FALSE(sleeper.WaitExit(50ms));
  ASSERT_TRUE(sleeper.Signal(SIGKILL));
  std::optional<test::ExitStatus> status = sleeper.WaitExit(5s);
  ASSERT_TRUE(status);
  // SIGKILL cannot be caught, so the process gets no chance to exit with a code and the status
  // carries the signal.
  EXPECT_EQ(status->termSignal, SIGKILL);
  // Once the child has been waited for, its process id may be given to another process, so Signal
  // must refuse rather than send to it.
  EXPECT_FALSE(sleeper.Signal(SIGTERM)) << "a reaped child takes no more signals";
}

} // namespace
} // namespace velkaro
