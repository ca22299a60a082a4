// velkaro-client in front of velkaro-server, driven by curl and by raw SOCKS5 exchanges over
// loopback, against destinations run by the test.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/httpd.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using test::ByteVec;
using test::concat;
using test::HttpDestination;
using test::Process;
using test::RigServer;
using test::ServerStart;
using test::TempDir;
using test::TestSocket;

const std::string password = "socks secret";

// Sanitized, the two ends run many times slower, so they move less: enough to cross many pieces
// of the relays, not enough to dominate the CI run.
struct Sizes {
  std::size_t bigDownload;
  std::size_t bigUpload;
  std::size_t small;
};
Sizes sizes() {
  if (test::BinariesSanitized())
    return {8 << 20, 4 << 20, 256 << 10};
  return {64 << 20, 16 << 20, 1 << 20};
}

// The built client on a free local port, with arguments that name its servers.
std::unique_ptr<Process> startClient(const TempDir &dir, const std::vector<std::string> &args,
                                     std::uint16_t &socksPort) {
  return test::StartClient(dir.path(), [&] {
    socksPort = test::FreeServerPort();
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-l", std::to_string(socksPort), "-d"});
    return ServerStart{all, {"starting local socks5 server at"}};
  });
}

// A server and a client in front of it, both with the same method and password; the client
// reads clientConfig, when given, as its configuration file.
class BothEnds {
public:
  explicit BothEnds(const std::string &method, const std::string &clientConfig = "")
      : server_(method, password) {
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", std::to_string(server_.port()),
                                     "-k", password,    "-m", method};
    if (!clientConfig.empty()) {
      std::ofstream(dir_ / "client.json") << clientConfig;
      args.insert(args.end(), {"-c", "client.json"});
    }
    client_ = startClient(dir_, args, socksPort_);
  }

  std::uint16_t socksPort() const { return socksPort_; }
  std::string proxy() const { return fmt::format("127.0.0.1:{}", socksPort_); }
  RigServer &server() { return server_; }
  Process &client() { return *client_; }

private:
  TempDir dir_{"velkaro-client"};
  RigServer server_;
  std::uint16_t socksPort_ = 0;
  std::unique_ptr<Process> client_;
};

struct CurlRun {
  int exitCode = -1; // -1 when it did not end within its bound
  std::string out;
  std::string err;
};

CurlRun curl(const std::string &proxy, std::vector<std::string> args,
             const std::filesystem::path &dir) {
  args.insert(args.begin(), {"-sS", "--fail", "--max-time", "120", "--socks5-hostname", proxy});
  Process process(test::Which("curl"), args, dir.string());
  std::optional<test::ExitStatus> status = process.WaitExit(150s);
  return {status ? status->exitCode : -1, process.Stdout(), process.Stderr()};
}

void writeRandomFile(const std::filesystem::path &path, std::size_t size, std::uint32_t seed) {
  const ByteVec bytes = test::PatternBytes(size, seed);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
}

// What the peer sends until it closes; nullopt when it is still open after bound.
std::optional<ByteVec> untilClosed(TestSocket &socket, test::Millis bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  ByteVec got;
  std::uint8_t chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<test::Millis>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    std::optional<std::size_t> n = socket.Recv(chunk, left);
    if (!n)
      return std::nullopt;
    if (*n == 0)
      return got;
    got.insert(got.end(), chunk, chunk + *n);
  }
}

const ByteVec greeting = {5, 1, 0};
const ByteVec noAuthentication = {5, 0};
ByteVec reply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }
// A CONNECT with the given command and address part (address type, address, port).
ByteVec request(std::uint8_t command, const ByteVec &address) {
  return concat(ByteVec{5, command, 0}, address);
}

struct Transfer {
  std::string method;
  std::string kind; // how curl names the destination: its address type
  std::string host;
};

void PrintTo(const Transfer &t, std::ostream *out) { *out << t.method << " by " << t.kind; }

std::string transferName(const ::testing::TestParamInfo<Transfer> &info) {
  std::string name = info.param.method + "_" + info.param.kind;
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

class CurlThroughBothEnds : public ::testing::TestWithParam<Transfer> {};

TEST_P(CurlThroughBothEnds, DownloadsAndUploadsByteExact) {
  const Transfer &t = GetParam();
  const bool big = t.method == "aes-256-cfb" || t.method == "chacha20";
  const Sizes moved = sizes();
  const std::size_t down = big ? moved.bigDownload : moved.small;
  const std::size_t up = big ? moved.bigUpload : moved.small;
  TempDir files("velkaro-http");
  writeRandomFile(files / "down.bin", down, 1);
  writeRandomFile(files / "up.bin", up, 2);
  HttpDestination http(files.path());
  BothEnds ends(t.method);
  const std::string base = fmt::format("http://{}:{}", t.host, http.port());

  const auto started = std::chrono::steady_clock::now();
  CurlRun got = curl(ends.proxy(),
                     {"-o", (files / "got.bin").string(), "-w",
                      "%{size_download} %{speed_download}", base + "/down.bin"},
                     files.path());
  const double downSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(got.exitCode, 0) << got.err << ends.client().Stdout();
  const std::string downSum = test::Sha256Hex(files / "got.bin");
  EXPECT_EQ(downSum, test::Sha256Hex(files / "down.bin"));

  const auto upStarted = std::chrono::steady_clock::now();
  CurlRun put =
      curl(ends.proxy(), {"-H", "Expect:", "-T", (files / "up.bin").string(), base + "/upload"},
           files.path());
  const double upSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - upStarted).count();
  ASSERT_EQ(put.exitCode, 0) << put.err << ends.client().Stdout();
  const std::string upSum = test::Sha256Hex(files / "up.bin");
  EXPECT_EQ(put.out, upSum + "\n");

  std::cout << fmt::format("curl {} {}: down {} bytes in {:.2f} s sha256 {}; up {} bytes in "
                           "{:.2f} s sha256 {}\n",
                           t.method, t.kind, down, downSeconds, downSum, up, upSeconds, upSum);
}

std::vector<Transfer> transfers() {
  std::vector<Transfer> all;
  for (const char *method : {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "des-cfb", "bf-cfb",
                             "cast5-cfb", "rc4", "rc4-md5", "chacha20", "salsa20", "table"})
    for (const auto &[kind, host] : {std::pair{"IPv4", "127.0.0.1"}, std::pair{"IPv6", "[::1]"},
                                     std::pair{"Domain", "localhost"}})
      all.push_back({method, kind, host});
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, CurlThroughBothEnds, ::testing::ValuesIn(transfers()),
                         transferName);

// What the client answers to an exchange, per RFC 1928, or that it just closes.
struct Exchange {
  const char *name;
  ByteVec send;
  bool halfClose; // the application then stops sending
  ByteVec want;   // everything before the client closes
};

// Each exchange on a connection of its own.
void expectExchanges(std::uint16_t socksPort, std::span<const Exchange> exchanges) {
  for (const Exchange &e : exchanges) {
    SCOPED_TRACE(e.name);
    TestSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", socksPort));
    ASSERT_TRUE(socket.SendAll(e.send));
    if (e.halfClose)
      socket.ShutdownWrite();
    EXPECT_EQ(untilClosed(socket, 10s), e.want);
  }
}

// The next n bytes, or those that came before the stream ended or 10 s passed.
ByteVec receive(TestSocket &socket, std::size_t n) {
  ByteVec got(n);
  std::size_t filled = 0;
  while (filled < n) {
    std::optional<std::size_t> r = socket.Recv(Bytes(got).subspan(filled), 10s);
    if (!r || *r == 0)
      break;
    filled += *r;
  }
  got.resize(filled);
  return got;
}

TEST(ClientSocks5Test, AnswersEachExchangeAsTheRfcSaysAndKeepsServing) {
  test::EchoDestination echo;
  BothEnds ends("aes-256-cfb");
  const ByteVec echoAddress = test::IPv4Header(127, 0, 0, 1, echo.port());
  const Exchange exchanges[] = {
      {"not SOCKS5", {4, 1, 0, 80, 127, 0, 0, 1, 0}, false, {}},
      {"no acceptable method", {5, 2, 1, 2}, false, {5, 0xff}},
      {"no method at all", {5, 0}, false, {5, 0xff}},
      {"greeting cut short", {5, 3, 0}, true, {}},
      {"request of another version", concat(greeting, ByteVec{4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
       false, noAuthentication},
      {"BIND", concat(greeting, request(2, echoAddress)), false,
       concat(noAuthentication, reply(7))},
      {"unknown command", concat(greeting, request(9, echoAddress)), false,
       concat(noAuthentication, reply(7))},
      {"unknown address type", concat(greeting, ByteVec{5, 1, 0, 2, 127, 0, 0, 1, 0, 80}), false,
       concat(noAuthentication, reply(8))},
      {"request cut short", concat(greeting, ByteVec{5, 1, 0, 1, 127, 0}), true, noAuthentication},
      {"domain cut short", concat(greeting, ByteVec{5, 1, 0, 3, 9, 'l', 'o', 'c'}), true,
       noAuthentication},
  };
  expectExchanges(ends.socksPort(), exchanges);

  // Greeting, CONNECT and the first payload in one send, as optimistic clients do: the payload
  // goes through with the request header, and the echo comes back behind the two replies.
  const ByteVec payload = test::PatternBytes(1000, 7);
  TestSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", ends.socksPort()));
  ASSERT_TRUE(socket.SendAll(concat(greeting, request(1, echoAddress), payload)));
  const ByteVec want = concat(noAuthentication, reply(0), payload);
  EXPECT_EQ(receive(socket, want.size()), want);
  EXPECT_FALSE(ends.client().WaitExit(0ms)) << "the client ended";
}

// With local_username and local_password, username/password (RFC 1929) is the one method
// offered, and only the right pair of both opens a tunnel.
TEST(ClientSocks5Test, AsksForTheUsernameAndPasswordWhenTheyAreSet) {
  test::EchoDestination echo;
  BothEnds ends("aes-256-cfb", R"({"local_username": "alice", "local_password": "s3cret"})");
  auto login = [](std::string_view user, std::string_view pass) {
    ByteVec bytes = {1, static_cast<std::uint8_t>(user.size())};
    bytes.insert(bytes.end(), user.begin(), user.end());
    bytes.push_back(static_cast<std::uint8_t>(pass.size()));
    bytes.insert(bytes.end(), pass.begin(), pass.end());
    return bytes;
  };
  const ByteVec offersPassword = {5, 1, 2};
  const ByteVec passwordSelected = {5, 2};
  const ByteVec loginFailed = {1, 1};
  const ByteVec connect = request(1, test::IPv4Header(127, 0, 0, 1, echo.port()));
  const Exchange refused[] = {
      {"offers no username method", concat(greeting, connect), false, {5, 0xff}},
      {"wrong password", concat(offersPassword, login("alice", "s3creT"), connect), false,
       concat(passwordSelected, loginFailed)},
      {"wrong username", concat(offersPassword, login("alicf", "s3cret"), connect), false,
       concat(passwordSelected, loginFailed)},
      {"a prefix of the password", concat(offersPassword, login("alice", "s3cre"), connect), false,
       concat(passwordSelected, loginFailed)},
      {"missing credentials", concat(offersPassword, login("", ""), connect), false,
       concat(passwordSelected, loginFailed)},
      {"login of another version", concat(offersPassword, ByteVec{5, 5}), false, passwordSelected},
      {"login cut short", concat(offersPassword, ByteVec{1, 5, 'a', 'l'}), true, passwordSelected},
  };
  expectExchanges(ends.socksPort(), refused);

  // The right pair, offered beside "no authentication", which is not chosen: the tunnel opens.
  const ByteVec payload = test::PatternBytes(1000, 8);
  TestSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", ends.socksPort()));
  ASSERT_TRUE(
      socket.SendAll(concat(ByteVec{5, 2, 0, 2}, login("alice", "s3cret"), connect, payload)));
  const ByteVec want = concat(passwordSelected, ByteVec{1, 0}, reply(0), payload);
  EXPECT_EQ(receive(socket, want.size()), want);

  // curl as an application that knows the pair, or a wrong one, or none.
  TempDir files("velkaro-http");
  writeRandomFile(files / "small.bin", 1000, 9);
  HttpDestination http(files.path());
  const std::string url = fmt::format("http://127.0.0.1:{}/small.bin", http.port());
  struct CurlCase {
    std::vector<std::string> user;
    bool served;
  };
  const CurlCase curls[] = {
      {{"--proxy-user", "alice:s3cret"}, true},
      {{"--proxy-user", "alice:wrong"}, false},
      {{}, false},
  };
  for (const CurlCase &c : curls) {
    std::vector<std::string> args = c.user;
    args.push_back(url);
    CurlRun run = curl(ends.proxy(), args, files.path());
    SCOPED_TRACE(c.user.empty() ? "no credentials" : c.user[1]);
    if (c.served) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out.size(), 1000u);
    } else {
      EXPECT_EQ(run.exitCode, 97) << "the proxy refused: " << run.err;
    }
  }
}

// A destination that speaks first, as SMTP and SSH do: the application sends nothing until the
// banner came, so the client must not wait for a first payload for long.
TEST(ClientSocks5Test, ADestinationThatSpeaksFirstIsReached) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string banner = "220 velkaro test\r\n";
  std::thread greeter([&] {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1)
      return;
    int accepted = ::accept(listener, nullptr, nullptr);
    (void)!::send(accepted, banner.data(), banner.size(), MSG_NOSIGNAL);
    ::close(accepted);
  });

  BothEnds ends("aes-256-cfb");
  TestSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", ends.socksPort()));
  ASSERT_TRUE(socket.SendAll(
      concat(greeting, request(1, test::IPv4Header(127, 0, 0, 1, ntohs(address.sin_port))))));
  const ByteVec want = concat(noAuthentication, reply(0), ByteVec(banner.begin(), banner.end()));
  EXPECT_EQ(untilClosed(socket, 10s), want);
  greeter.join();
  ::close(listener);
}

TEST(ClientSocks5Test, RepliesGeneralFailureWhenNoServerAnswers) {
  TempDir dir("velkaro-client");
  std::uint16_t socksPort = 0;
  const std::string closed = std::to_string(test::ClosedPort());
  std::unique_ptr<Process> client =
      startClient(dir, {"-s", "127.0.0.1", "-p", closed, "-k", password}, socksPort);

  TestSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", socksPort));
  ASSERT_TRUE(socket.SendAll(concat(greeting, request(1, test::IPv4Header(127, 0, 0, 1, 80)))));
  EXPECT_EQ(untilClosed(socket, 20s), concat(noAuthentication, reply(1)));
  EXPECT_TRUE(client->WaitForStdout("error connecting to server 127.0.0.1:" + closed, 5s));
  EXPECT_TRUE(client->WaitForStdout("no server reached for 127.0.0.1:80", 5s));

  // curl tells the same failure apart from any other: the proxy refused.
  CurlRun got = curl(fmt::format("127.0.0.1:{}", socksPort), {"http://localhost:80/"}, dir.path());
  EXPECT_EQ(got.exitCode, 97) << got.err;
}

// A server that cannot decrypt the request closes without a byte; the user is told once a
// minute, not once a connection, what to check.
TEST(ClientServersTest, AServerThatNeverAnswersIsToldOnceAMinute) {
  RigServer server("chacha20", "the server's password");
  TempDir dir("velkaro-client");
  std::uint16_t socksPort = 0;
  std::unique_ptr<Process> client =
      startClient(dir,
                  {"-s", "127.0.0.1", "-p", std::to_string(server.port()), "-k", "another password",
                   "-m", "chacha20"},
                  socksPort);
  const std::string line = fmt::format(
      "server 127.0.0.1:{} closed the connection to 127.0.0.1:9 before answering: check that "
      "the password and method are the server's (or 127.0.0.1:9 is not reachable from it)\n",
      server.port());
  for (int i = 0; i < 3; ++i) {
    CurlRun got = curl(fmt::format("127.0.0.1:{}", socksPort), {"http://127.0.0.1:9/"}, dir.path());
    EXPECT_EQ(got.exitCode, 52) << got.err; // "Empty reply from server"
    ASSERT_TRUE(client->WaitForStdout("closed pipe", 5s));
  }
  ASSERT_TRUE(client->WaitForStdout(line, 5s)) << client->Stdout();
  EXPECT_EQ(test::Count(client->Stdout(), line), 1u) << client->Stdout();
}

TEST(ClientServersTest, TakesOverWithTheSecondServerWhileTheFirstIsDown) {
  TempDir files("velkaro-http");
  writeRandomFile(files / "down.bin", sizes().small, 3);
  HttpDestination http(files.path());
  RigServer second("aes-256-cfb", password);
  const std::string closed = std::to_string(test::ClosedPort());
  TempDir dir("velkaro-client");
  std::ofstream(dir / "config.json") << fmt::format(
      R"({{"server_password": [["127.0.0.1:{}", "{}"], ["127.0.0.1:{}", "{}"]],
          "method": "aes-256-cfb"}})",
      closed, password, second.port(), password);
  std::uint16_t socksPort = 0;
  std::unique_ptr<Process> client = startClient(dir, {}, socksPort);
  const std::string proxy = fmt::format("127.0.0.1:{}", socksPort);

  for (int i = 0; i < 3; ++i) {
    CurlRun got = curl(proxy,
                       {"-o", (files / "got.bin").string(),
                        fmt::format("http://127.0.0.1:{}/down.bin", http.port())},
                       files.path());
    ASSERT_EQ(got.exitCode, 0) << got.err << client->Stdout();
    EXPECT_EQ(test::Sha256Hex(files / "got.bin"), test::Sha256Hex(files / "down.bin"));
  }
  // The first server backs off after its failure: the next tunnels go to the second at once.
  EXPECT_EQ(test::Count(client->Stdout(), "error connecting to server 127.0.0.1:" + closed), 1)
      << client->Stdout();
}

TEST(ClientServersTest, ServerGoingAwayMidStreamEndsOnlyThatTunnel) {
  TempDir files("velkaro-http");
  writeRandomFile(files / "down.bin", 64 << 20, 4);
  HttpDestination http(files.path());
  BothEnds ends("chacha20");
  const std::filesystem::path got = files / "got.bin";

  Process download(test::Which("curl"),
                   {"-sS", "--limit-rate", "2M", "--socks5-hostname", ends.proxy(), "-o",
                    got.string(), fmt::format("http://127.0.0.1:{}/down.bin", http.port())},
                   files.path().string());
  auto received = [&] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(got, ec);
    return ec ? 0 : size;
  };
  for (int i = 0; i < 2000 && received() < (1 << 20); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(received(), 1u << 20) << download.Stderr();
  ends.server().process().Signal(SIGKILL);

  std::optional<test::ExitStatus> ended = download.WaitExit(30s);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->exitCode, 0);
  EXPECT_LT(received(), 64u << 20);

  // The client itself goes on: the next application hears that no server answers.
  TestSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", ends.socksPort()));
  ASSERT_TRUE(socket.SendAll(concat(greeting, request(1, test::IPv4Header(127, 0, 0, 1, 80)))));
  EXPECT_EQ(untilClosed(socket, 20s), concat(noAuthentication, reply(1)));
}

} // namespace
} // namespace velkaro
