// Start-up of the built client: its options, its usage listing and each way it ends.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/binaries.h"
#include "support/destination.h"
#include "support/ending.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::HasSubstr;
using velkaro::test::Ending;
using velkaro::test::Process;

// Must stay above usage, which embeds it: namespace-scope strings in one source file are built
// from top to bottom, so the reverse order would read a string that does not exist yet.
const std::string binary = test::ClientBinary();
// Second line of the unknown-method error. The case below compares it whole, so a method that is
// added, dropped or reordered in the client has to change here too.
const std::string knownMethods = "the methods are: aes-128-cfb aes-192-cfb aes-256-cfb bf-cfb "
                                 "cast5-cfb chacha20 des-cfb rc4 rc4-md5 salsa20 table\n";
// Compared with Eq, so spacing and option order count. The heading repeats the path the client is
// started by, which is why it is joined from binary rather than written out.
const std::string usage = "Usage of " + binary + R"(:
  -b="": local address, default: 127.0.0.1
  -c="config.json": specify config file
  -d=false: print debug message
  -k="": password
  -l=0: local socks5 proxy port
  -m="": encryption method, default: aes-256-cfb
  -p=0: server port
  -s="": server address
  -t=300: timeout in seconds
  -version=false: print version
)";

// Each row is one run of the client. Status 2 goes with options that cannot be parsed and with -h,
// and those rows expect the usage listing; status 1 goes with options that parse but give a
// configuration the client refuses.
TEST(ClientStartupE2ETest, EndsWithTheRightStatusAndMessage) {
  const std::vector<std::string> server = {"-s", "127.0.0.1", "-p", "8388", "-k", "pw"};
  // Takes its argument by value and puts the server options in front, so with({"-l", "1080"})
  // yields -s, -p, -k and then -l. Rows built this way get past the check for server address, port
  // and password and reach the later one they are about.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), server.begin(), server.end());
    return more;
  };
  // A row holds a name, arguments, files to create, the exit status and output matchers. Files are
  // called config.json because that is the default of -c. In "version", the bad -l value ends
  // parsing before any version is printed, hence status 2. Rows with HasSubstr leave the rest of
  // the message open.
  const Ending cases[] = {
      {"help", {"-h"}, {}, 2, Eq(usage)},
      {"undefined option",
       {"-core", "2"},
       {},
       2,
       Eq("flag provided but not defined: -core\n" + usage)},
      {"missing value", {"-l"}, {}, 2, Eq("flag needs an argument: -l\n" + usage)},
      {"version",
       {"-version", "-l", "x"},
       {},
       2,
       Eq("invalid value \"x\" for flag -l: parse error\n" + usage)},
      {"version alone", {"-version"}, {}, 0, Eq(""), Eq("velkarod version 1.1.4\n")},
      {"nothing given", {}, {}, 1, Eq("must specify server address, server port and password\n")},
      {"no local port", server, {}, 1, Eq("must specify local port\n")},
      {"negative timeout",
       with({"-l", "1080", "-t", "-1"}),
       {},
       1,
       Eq("invalid timeout -1: must not be negative\n")},
      {"unknown method",
       with({"-l", "1080", "-m", "rot13"}),
       {},
       1,
       Eq("Unsupported encryption method: rot13\n" + knownMethods)},
      {"local address not an address",
       with({"-l", "1080", "-b", "here"}),
       {},
       1,
       Eq("invalid local address \"here\"\n")},
      {"broken file",
       with({"-l", "1080"}),
       {{"config.json", "{"}},
       1,
       HasSubstr("error reading config.json: ")},
      {"file value of the wrong kind",
       with({"-l", "1080"}),
       {{"config.json", R"({"local_address": 1})"}},
       1,
       HasSubstr(R"(key "local_address": want a string)")},
      {"username without password",
       with({"-l", "1080"}),
       {{"config.json", R"({"local_username": "alice"})"}},
       1,
       Eq("keys \"local_username\" and \"local_password\": give both or neither\n")},
      {"password of 256 bytes",
       with({"-l", "1080"}),
       {{"config.json", fmt::format(R"({{"local_username": "alice", "local_password": "{}"}})",
                                    std::string(256, 'p'))}},
       1,
       Eq("key \"local_password\": at most 255 bytes\n")},
      {"username of the wrong kind",
       with({"-l", "1080"}),
       {{"config.json", R"({"local_username": 7, "local_password": "pw"})"}},
       1,
       HasSubstr(R"(key "local_username": want a string)")},
      {"empty password in server_password",
       {"-l", "1080"},
       {{"config.json", R"({"server_password": [["127.0.0.1:8388", ""]]})"}},
       1,
       Eq("error generating cipher for server 127.0.0.1:8388: empty key\n")},
  };
  for (const Ending &c : cases)
    velkaro::test::ExpectEnding(binary, c);
}

// A SOCKS5 proxy that other machines reach lets them into the tunnel: said at start-up, before
// the listening line, and whether it asks for a password.
TEST(ClientStartupE2ETest, WarnsWhenTheLocalAddressIsNotLoopback) {
  // The first placeholder takes the address, the second either nothing or " without
  // authentication".
  const std::string warning = "warning: local address {} is not a loopback address: other "
                              "machines can use the socks5 server{}\n";
  struct Case {
    const char *address;
    bool warned;
    bool credentials;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false}, {"127.0.0.2", false, false}, {"::1", false, false},
      {"0.0.0.0", true, false},    {"::", true, false},         {"0.0.0.0", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    velkaro::test::TempDir dir("velkaro-client-startup");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the client starts.
    std::ofstream(dir / "client.json")
        << (c.credentials ? R"({"local_username": "alice", "local_password": "secret"})" : "{}");
    const std::uint16_t port = velkaro::test::FreeServerPort();
    Process client(binary,
                   {"-c", "client.json", "-s", "127.0.0.1", "-p", "8388", "-k", "pw", "-l",
                    std::to_string(port), "-b", c.address},
                   dir.path().string());
    // The listening line comes after the warning, so once it has arrived the output holds all that
    // the checks below look at.
    ASSERT_TRUE(client.WaitForStdout("starting local socks5 server at", 20s))
        << client.Stdout() << client.Stderr();
    const std::string out = client.Stdout();
    // fmt::runtime is needed because the pattern is a variable, not a literal that can be checked
    // at compile time.
    const std::string line = fmt::format(fmt::runtime(warning), c.address,
                                         c.credentials ? "" : " without authentication");
    if (c.warned) {
      EXPECT_THAT(out, HasSubstr(line));
      // If the warning is missing, find gives npos, the largest value, so this comparison fails as
      // well.
      EXPECT_LT(out.find(line), out.find("starting local socks5 server at"));
    } else {
      EXPECT_THAT(out, ::testing::Not(HasSubstr("warning:")));
    }
  }
}

TEST(ClientStartupE2ETest, OptionsWinOverTheFileAndAStopSignalEndsCleanly) {
  velkaro::test::TempDir dir("velkaro-client-startup");
  const std::uint16_t port = velkaro::test::FreeServerPort();
  // Local port 1 and ::1 are there to be overridden by -l and -b. Server, server port and password
  // come from the file alone, so reaching the listening line shows that both sources were used.
  std::ofstream(dir / "client.json") << fmt::format(
      R"({{"server": "127.0.0.1", "server_port": 8388, "password": "pw", "local_port": 1,
          "local_address": "::1"}})");
  Process client(binary, {"-c", "client.json", "-l", std::to_string(port), "-b", "127.0.0.1"},
                 dir.path().string());
  // Matching the full address and port proves that the options won. It also makes sure the port is
  // bound before the second client tries it.
  ASSERT_TRUE(client.WaitForStdout(
      fmt::format("starting local socks5 server at 127.0.0.1:{} ...\n", port), 20s))
      << client.Stdout() << client.Stderr();

  // The port is taken now: a second client says so and ends.
  Process second(binary, {"-c", "client.json", "-l", std::to_string(port), "-b", "127.0.0.1"},
                 dir.path().string());
  // Empty if the client has not ended in time, so it is asserted before it is read.
  std::optional<velkaro::test::ExitStatus> refused = second.WaitExit(20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exitCode, 1);
  EXPECT_THAT(second.Stdout(), HasSubstr(fmt::format("error listening 127.0.0.1:{}: ", port)));

  // Status 0 after SIGTERM means the client handled the signal and left by itself; the default
  // action would have killed it without an exit status.
  ASSERT_TRUE(client.Signal(SIGTERM));
  std::optional<velkaro::test::ExitStatus> stopped = client.WaitExit(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exitCode, 0);
  EXPECT_THAT(client.Stdout(), HasSubstr("caught signal terminated, exit\n"));
}

} // namespace
} // namespace velkaro
