// Starts the built server with a configuration file, rewrites the file and sends hang-ups, and
// checks the ports, the log and the tunnels over loopback.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "velkaro/encrypt.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using velkaro::test::ByteVec;
using velkaro::test::concat;
using velkaro::test::Count;
using velkaro::test::EchoDestination;
using velkaro::test::IPv4Header;
using velkaro::test::LoopbackRequest;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::QuietPorts;
using velkaro::test::ServerStart;
using velkaro::test::TempDir;
using velkaro::test::TestSocket;
using velkaro::test::TunnelClient;

const std::string binary = test::ServerBinary();
const std::string fileName = "reload.json";
const char *const letters[] = {"A", "B", "C", "D"};

std::shared_ptr<Cipher> cipherFor(const std::string &method, const std::string &password) {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error("cipher: " + made.error().message());
  return *made;
}

// The messages of the ordinary log lines, without their date and time.
std::vector<std::string> messages(const std::string &out) {
  static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
  return lines;
}

// What the server logged from the last "updating password" on.
std::vector<std::string> lastReload(const std::string &out) {
  std::vector<std::string> lines = messages(out);
  auto start = std::find(lines.rbegin(), lines.rend(), "updating password");
  if (start == lines.rend())
    return {};
  return {std::prev(start.base()), lines.end()};
}

// A tunnel through the server to the echo destination.
class Tunnel {
public:
  Tunnel(std::uint16_t port, const std::string &method, const std::string &password,
         std::uint16_t echoPort)
      : client_(cipherFor(method, password)) {
    connected_ = client_.Connect(port) && client_.Send(IPv4Header(127, 0, 0, 1, echoPort));
  }

  bool connected() const { return connected_; }

  // Sends data and reads it back; false when anything was lost, changed or late.
  bool Echo(const ByteVec &data) {
    if (!connected_ || !client_.Send(data))
      return false;
    std::optional<ByteVec> back = client_.ReadExactly(data.size(), 10s);
    return back && *back == data;
  }

private:
  TunnelClient client_;
  bool connected_ = false;
};

// The server on free ports named A to D in the file's text, started from fileName in a working
// directory of its own. Port letters that the first file does not use are for later reloads.
class ReloadServer {
public:
  // firstFile names ports as "PORT_A" and so on; started lists the letters it serves.
  ReloadServer(const std::string &firstFile, std::vector<std::string> started,
               std::vector<std::string> extraArgs = {}) {
    process_ = velkaro::test::StartServer(dir_.path(), [&] {
      pickPorts();
      Write(firstFile);
      std::vector<std::string> args = {"-c", fileName};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      ServerStart start{args, {}};
      for (const std::string &letter : started)
        start.readyLines.push_back(listeningLine(letter));
      return start;
    });
  }

  ~ReloadServer() {
    process_->Signal(SIGKILL);
    process_->WaitExit(10s);
  }

  std::uint16_t port(const std::string &letter) const { return ports_.at(letter); }
  std::string path() const { return (dir_ / fileName).string(); }
  Process &process() { return *process_; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }

  std::string listeningLine(const std::string &letter) const {
    return fmt::format("server listening port {} ...", port(letter));
  }

  // Replaces the file at once, so that a reload never reads half of it.
  void Write(std::string text) {
    for (const auto &[letter, number] : ports_)
      for (std::size_t at; (at = text.find("PORT_" + letter)) != std::string::npos;)
        text.replace(at, 6, std::to_string(number));
    const std::filesystem::path next = dir_ / (fileName + ".next");
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(next, dir_ / fileName);
  }

  // Reloads that have ended: in success, on an unreadable file, or for want of ports.
  std::size_t reloadsDone() const {
    return Count(Stdout(), " password updated\n") + Count(Stdout(), " to update password: ") +
           Count(Stderr(), "must specify both port and password\n");
  }

  // Waits until at least n reloads have ended.
  bool WaitReloads(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (reloadsDone() < n) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Sends a hang-up and waits for the reload it starts to end.
  void Reload() {
    const std::size_t before = reloadsDone();
    ASSERT_TRUE(process_->Signal(SIGHUP));
    ASSERT_TRUE(WaitReloads(before + 1)) << Stdout() << Stderr();
  }

  // How often the port's listener was started.
  std::size_t listened(const std::string &letter) const {
    return Count(Stdout(), listeningLine(letter) + "\n");
  }

private:
  void pickPorts() {
    ports_.clear();
    const std::vector<std::uint16_t> quiet = QuietPorts(std::size(letters));
    for (std::size_t i = 0; i < quiet.size(); ++i)
      ports_[letters[i]] = quiet[i];
  }

  TempDir dir_{"velkaro-reload"};
  std::map<std::string, std::uint16_t> ports_;
  std::unique_ptr<Process> process_;
};

// Sends a request under wrongPassword with an IV chosen so that, decrypted with the port's
// rightPassword, the header starts with no address type: a server that uses rightPassword
// must refuse the header, one that still used wrongPassword would tunnel. Returns the bytes
// the server sent before it closed, or nullopt when it kept the connection open.
std::optional<std::size_t> requestUnder(std::uint16_t port, const std::string &method,
                                        const std::string &wrongPassword,
                                        const std::string &rightPassword, std::uint16_t echoPort) {
  const ByteVec plain = LoopbackRequest(echoPort, PatternBytes(32, 7));
  const std::shared_ptr<Cipher> wrong = cipherFor(method, wrongPassword);
  const std::shared_ptr<Cipher> right = cipherFor(method, rightPassword);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::shared_ptr<Cipher> client = wrong->Copy();
    Result<IV> iv = client->initEncrypt();
    if (!iv)
      return std::nullopt;
    ByteVec wire(plain.size());
    client->encrypt(wire, plain);
    std::shared_ptr<Cipher> server = right->Copy();
    if (server->initDecrypt(*iv))
      return std::nullopt;
    ByteVec seen(wire.size());
    server->decrypt(seen, wire);
    if (seen[0] == 1 || seen[0] == 3 || seen[0] == 4)
      continue;
    TestSocket socket;
    if (!socket.Connect("127.0.0.1", port) ||
        !socket.SendAll(concat(ByteVec(iv->begin(), iv->end()), wire)))
      return std::nullopt;
    return socket.WaitClosed(10s);
  }
  return std::nullopt;
}

bool refuses(std::uint16_t port) { return !TestSocket().Connect("127.0.0.1", port); }

TEST(ReloadE2E, ChangesRemovesAndAddsPortsInOneReload) {
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a", "PORT_B": "b-old", "PORT_C": "c"}})",
                      {"A", "B", "C"});
  const std::string method = "aes-256-cfb";
  Tunnel kept(server.port("A"), method, "a", echo.port());
  Tunnel changed(server.port("B"), method, "b-old", echo.port());
  Tunnel removed(server.port("C"), method, "c", echo.port());
  for (Tunnel *t : {&kept, &changed, &removed})
    ASSERT_TRUE(t->Echo(PatternBytes(1000, 1)));

  server.Write(R"({"port_password": {"PORT_A": "a", "PORT_B": "b-new", "PORT_D": "d"}})");
  server.Reload();

  const std::vector<std::string> closeB = {
      fmt::format("closing port {} to update password", server.port("B")),
      server.listeningLine("B")};
  const std::vector<std::string> addD = {fmt::format("new port {} added", server.port("D")),
                                         server.listeningLine("D")};
  const std::vector<std::string> tail = {
      fmt::format("closing port {} as it's deleted", server.port("C")), "password updated"};
  std::vector<std::string> lines = lastReload(server.Stdout());
  ASSERT_EQ(lines.size(), 7u) << server.Stdout();
  EXPECT_EQ(lines[0], "updating password");
  // The configured ports come in no fixed order; the deleted ones after them.
  std::vector<std::string> configured(lines.begin() + 1, lines.begin() + 5);
  EXPECT_THAT(configured, ::testing::AnyOf(Eq(concat(closeB, addD)), Eq(concat(addD, closeB))));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), tail);

  // Open tunnels of every port go on both ways, with their old ciphers.
  EXPECT_TRUE(changed.Echo(PatternBytes(60000, 2)));
  EXPECT_TRUE(removed.Echo(PatternBytes(5000, 3)));
  EXPECT_TRUE(kept.Echo(PatternBytes(5000, 4)));

  EXPECT_EQ(requestUnder(server.port("B"), method, "b-old", "b-new", echo.port()), 0u)
      << "the old password of a changed port must not tunnel";
  EXPECT_TRUE(Tunnel(server.port("B"), method, "b-new", echo.port()).Echo(PatternBytes(100, 5)));
  EXPECT_TRUE(refuses(server.port("C")));
  EXPECT_TRUE(Tunnel(server.port("D"), method, "d", echo.port()).Echo(PatternBytes(100, 6)));
  EXPECT_TRUE(Tunnel(server.port("A"), method, "a", echo.port()).Echo(PatternBytes(100, 7)));
  EXPECT_EQ(server.listened("A"), 1u);
  EXPECT_FALSE(server.process().WaitExit(0ms));
}

struct Outcome {
  const char *name;
  const char *file;                        // null: the file is deleted
  Matcher<std::vector<std::string>> lines; // after "updating password"
  std::string err = "";                    // the whole of standard error
};

// Reloads that change no listener: port A keeps serving with its password and its open tunnel.
TEST(ReloadE2E, ReloadsThatLeaveTheListenersAlone) {
  const char *first = R"({"port_password": {"PORT_A": "a"}, "method": "rc4-md5"})";
  const Matcher<std::string> unreadable =
      MatchesRegex("error parsing config file reload\\.json to update password: .+");
  const Outcome cases[] = {
      {"unchanged file", first, ElementsAre("password updated")},
      {"single port with the same password", R"({"server_port": PORT_A, "password": "a"})",
       ElementsAre("password updated")},
      {"invalid JSON", R"({"port_password": {"PORT_A": )", ElementsAre(unreadable)},
      {"missing file", nullptr, ElementsAre(unreadable)},
      {"negative timeout", R"({"port_password": {"PORT_A": "a"}, "timeout": -1})",
       ElementsAre("error parsing config file reload.json to update password: key \"timeout\": "
                   "invalid timeout -1: must not be negative")},
      {"negative request time-out", R"({"port_password": {"PORT_A": "a"}, "request_timeout": -2})",
       ElementsAre("error parsing config file reload.json to update password: key "
                   "\"request_timeout\": invalid timeout -2: must not be negative")},
      {"no port at all", R"({"method": "rc4-md5", "timeout": 60})", IsEmpty(),
       "must specify both port and password\n"},
      {"port map and password",
       R"({"password": "x", "server_port": 1, "port_password": {"PORT_A": "a"}})",
       ElementsAre("password updated"),
       "given port_password, ignore server_port and password option\n"},
  };
  EchoDestination echo;
  for (const Outcome &c : cases) {
    SCOPED_TRACE(c.name);
    ReloadServer server(first, {"A"});
    Tunnel open(server.port("A"), "rc4-md5", "a", echo.port());
    ASSERT_TRUE(open.Echo(PatternBytes(100, 1)));
    if (c.file != nullptr)
      server.Write(c.file);
    else
      std::filesystem::remove(server.path());
    server.Reload();
    // The two streams are read apart: what the reload wrote to the other may still be coming.
    ASSERT_TRUE(server.process().WaitForStdout("updating password", 10s));
    if (!c.err.empty()) {
      ASSERT_TRUE(server.process().WaitForStderr(c.err, 10s));
    }

    std::vector<std::string> lines = lastReload(server.Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
    EXPECT_EQ(server.Stderr(), c.err);
    EXPECT_EQ(server.listened("A"), 1u);
    EXPECT_TRUE(open.Echo(PatternBytes(3000, 2)));
    EXPECT_TRUE(Tunnel(server.port("A"), "rc4-md5", "a", echo.port()).Echo(PatternBytes(100, 3)));
  }
}

// A port that is not a whole number from 0 to 65535 makes the whole file invalid: the reload
// names the key, and every port goes on serving, those the file leaves out among them.
TEST(ReloadE2E, InvalidPortRefusesTheWholeFile) {
  const struct {
    const char *file;
    const char *why;
  } cases[] = {
      {R"({"server_port": -1, "password": "a"})", R"(key "server_port": invalid port -1)"},
      {R"({"server_port": 65536, "password": "a"})", R"(key "server_port": invalid port 65536)"},
      {R"({"port_password": {"PORT_A": "a", "abc": "x"}})",
       R"(key "port_password": invalid port "abc")"},
      {R"({"port_password": {"PORT_A": "a", "1.5": "x"}})",
       R"(key "port_password": invalid port "1.5")"},
      {R"({"port_password": {"PORT_A": "a", "": "x"}})", R"(key "port_password": invalid port "")"},
      {R"({"port_password": {"PORT_A": "a", "-1": "x"}})",
       R"(key "port_password": invalid port "-1")"},
      {R"({"port_password": {"PORT_A": "a", "65536": "x"}})",
       R"(key "port_password": invalid port "65536")"},
  };
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a", "PORT_B": "b"}})", {"A", "B"});
  Tunnel open(server.port("A"), "aes-256-cfb", "a", echo.port());
  ASSERT_TRUE(open.Echo(PatternBytes(100, 1)));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    server.Write(c.file);
    server.Reload();
    EXPECT_THAT(lastReload(server.Stdout()),
                ElementsAre("updating password",
                            fmt::format("error parsing config file reload.json to update "
                                        "password: {}",
                                        c.why)));
    EXPECT_TRUE(
        Tunnel(server.port("B"), "aes-256-cfb", "b", echo.port()).Echo(PatternBytes(10, 2)));
  }
  EXPECT_EQ(server.listened("A"), 1u);
  EXPECT_EQ(server.listened("B"), 1u);
  EXPECT_TRUE(open.Echo(PatternBytes(3000, 3)));
  EXPECT_EQ(server.Stderr(), "");
}

// Without "method" in the file, ciphers made from then on use aes-256-cfb; a port whose cipher
// exists keeps it.
TEST(ReloadE2E, FileWithoutMethodMeansTheDefaultMethod) {
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a", "PORT_B": "b"}, "method": "rc4-md5"})",
                      {"A", "B"});
  ASSERT_TRUE(Tunnel(server.port("A"), "rc4-md5", "a", echo.port()).Echo(PatternBytes(100, 1)));

  server.Write(R"({"port_password": {"PORT_A": "a", "PORT_B": "b", "PORT_D": "d"}})");
  server.Reload();

  EXPECT_TRUE(Tunnel(server.port("D"), "aes-256-cfb", "d", echo.port()).Echo(PatternBytes(100, 2)))
      << "a port added by the reload";
  EXPECT_TRUE(Tunnel(server.port("B"), "aes-256-cfb", "b", echo.port()).Echo(PatternBytes(100, 3)))
      << "a port without a connection before the reload";
  EXPECT_TRUE(Tunnel(server.port("A"), "rc4-md5", "a", echo.port()).Echo(PatternBytes(100, 4)))
      << "a port whose cipher existed";
}

// The hang-up comes while start-up may still be binding its other ports: the reload it starts
// must find every port registered, so it neither adds nor closes one.
TEST(ReloadE2E, HangUpRightAfterStartUp) {
  EchoDestination echo;
  const std::string file =
      R"({"port_password": {"PORT_A": "a", "PORT_B": "b", "PORT_C": "c", "PORT_D": "d"}})";
  ReloadServer server(file, {});
  ASSERT_TRUE(server.process().WaitForStdout("server listening port", 10s));
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  ASSERT_TRUE(server.WaitReloads(1)) << server.Stdout();

  EXPECT_THAT(lastReload(server.Stdout()), ElementsAre("updating password", "password updated"));
  const std::map<std::string, std::string> passwords = {
      {"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}};
  for (const auto &[letter, password] : passwords) {
    SCOPED_TRACE(letter);
    EXPECT_EQ(server.listened(letter), 1u);
    EXPECT_TRUE(Tunnel(server.port(letter), "aes-256-cfb", password, echo.port())
                    .Echo(PatternBytes(100, 1)));
  }
  EXPECT_FALSE(server.process().WaitExit(0ms));
}

// The file is a FIFO, so the first reload is provably still reading it while more hang-ups come:
// exactly one more reload follows, the rest are dropped.
TEST(ReloadE2E, HangUpsDuringAReloadRunOneMoreReload) {
  const std::string file = R"({"port_password": {"PORT_A": "a"}})";
  ReloadServer server(file, {"A"});
  server.Write(velkaro::test::SlowToDecode(file));

  ASSERT_TRUE(server.process().Signal(SIGHUP));
  ASSERT_TRUE(server.process().WaitForStdout(" updating password\n", 10s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server.process().Signal(SIGHUP));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.reloadsDone(), 0u) << "the first reload ended before the hang-ups came";
  ASSERT_TRUE(server.WaitReloads(2, 60s));

  // A third reload would start as soon as the second ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(server.Stdout(), " updating password\n"), 2u);
  EXPECT_EQ(Count(server.Stdout(), " password updated\n"), 2u);
  EXPECT_EQ(server.listened("A"), 1u);
}

// Twenty hang-ups within a second, each after the file changed port B's password and added or
// removed port C, while fifty tunnels relay on A and B: none is cut, no byte is lost or changed,
// and no port ever gets a second listener.
TEST(ReloadE2E, BurstOfHangUpsUnderLoad) {
  EchoDestination echo;
  auto fileFor = [](int round) {
    std::string ports = fmt::format(R"("PORT_A": "a", "PORT_B": "b{}")", round % 2);
    if (round % 3 == 1)
      ports += R"(, "PORT_C": "c")";
    return "{\"port_password\": {" + ports + "}}";
  };
  // Two I/O threads, so that listeners close and open on threads other than the reload's own.
  ReloadServer server(fileFor(0), {"A", "B"}, {"-core", "2"});

  constexpr int connections = 50;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < connections; ++i) {
    const bool onA = i % 2 == 0;
    tunnels.push_back(std::make_unique<Tunnel>(server.port(onA ? "A" : "B"), "aes-256-cfb",
                                               onA ? "a" : "b0", echo.port()));
    ASSERT_TRUE(tunnels.back()->Echo(PatternBytes(16, i)));
  }

  std::atomic<bool> stop{false};
  // One element per thread, written only by it.
  std::vector<int> rounds(connections, 0);
  std::vector<int> intact(connections, 1);
  std::vector<std::thread> load;
  for (int i = 0; i < connections; ++i)
    load.emplace_back([&, i] {
      std::mt19937 sizes(i);
      // Bounded: stops when told, or by itself long after the burst.
      for (int round = 0; round < 100000 && !stop.load() && intact[i]; ++round) {
        intact[i] = tunnels[i]->Echo(PatternBytes(1 + sizes() % 8192, i * 100000 + round));
        ++rounds[i];
      }
    });

  std::this_thread::sleep_for(50ms);
  for (int round = 1; round <= 20; ++round) {
    server.Write(fileFor(round));
    ASSERT_TRUE(server.process().Signal(SIGHUP));
    std::this_thread::sleep_for(45ms);
  }
  // Every reload that started ends; a last one may still be queued behind it.
  auto settled = [&] {
    const std::string out = server.Stdout();
    return Count(out, " updating password\n") == Count(out, " password updated\n");
  };
  for (int i = 0; i < 500; ++i) {
    if (settled()) {
      std::this_thread::sleep_for(150ms);
      if (settled())
        break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (std::thread &t : load)
    t.join();

  const std::string out = server.Stdout();
  ASSERT_FALSE(server.process().WaitExit(0ms)) << out;
  EXPECT_THAT(server.Stderr(), Eq(""));
  const std::size_t reloads = Count(out, " updating password\n");
  EXPECT_GE(reloads, 1u);
  EXPECT_LE(reloads, 20u);
  EXPECT_EQ(Count(out, " password updated\n"), reloads);
  for (int i = 0; i < connections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(intact[i]) << "after " << rounds[i] << " round trips";
    EXPECT_GT(rounds[i], 0);
    EXPECT_TRUE(tunnels[i]->Echo(PatternBytes(4096, i))) << "cut by a reload";
  }
  // Each start of a listener for B or C followed its closing or its addition.
  EXPECT_EQ(server.listened("A"), 1u);
  EXPECT_EQ(server.listened("B"),
            1 + Count(out, fmt::format("closing port {} to update password\n", server.port("B"))));
  EXPECT_EQ(server.listened("C"), Count(out, fmt::format("new port {} added\n", server.port("C"))));

  // The ports are those of the last file read, 20: B with "b0", no C.
  EXPECT_TRUE(Tunnel(server.port("B"), "aes-256-cfb", "b0", echo.port()).Echo(PatternBytes(99, 1)));
  EXPECT_TRUE(refuses(server.port("C")));
}

// Reload mistakes that must not hurt a running server: a file without ports or with a method no
// cipher has changes nothing, so the next good reload still closes a port its file lacks; a port
// the reload cannot open is logged and every other port goes on serving.
TEST(ReloadE2E, ReloadMistakesChangeNothingAndStopNoPort) {
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a", "PORT_B": "b"}})", {"A", "B"});
  Tunnel open(server.port("A"), "aes-256-cfb", "a", echo.port());
  ASSERT_TRUE(open.Echo(PatternBytes(100, 1)));

  server.Write(R"({"method": "rc4-md5"})");
  server.Reload();
  server.Write(R"({"port_password": {"PORT_A": "a", "PORT_B": "b2"}, "method": "aes-512-cfb"})");
  server.Reload();
  EXPECT_THAT(lastReload(server.Stdout()),
              ElementsAre("updating password",
                          "error parsing config file reload.json to update password: "
                          "Unsupported encryption method: aes-512-cfb"));
  EXPECT_EQ(server.listened("B"), 1u) << "the changed port of a refused file";
  EXPECT_TRUE(Tunnel(server.port("B"), "aes-256-cfb", "b", echo.port()).Echo(PatternBytes(10, 2)));

  // Port C is taken by somebody else; B is dropped from the file.
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, {asio::ip::tcp::v6(), server.port("C")});
  server.Write(R"({"port_password": {"PORT_A": "a", "PORT_C": "c", "PORT_D": "d"}})");
  server.Reload();
  const std::vector<std::string> lines = lastReload(server.Stdout());
  EXPECT_THAT(lines, ::testing::Contains(MatchesRegex(
                         fmt::format("error listening port {}: .+", server.port("C")))));
  EXPECT_THAT(
      lines, ::testing::Contains(fmt::format("closing port {} as it's deleted", server.port("B"))));
  EXPECT_EQ(lines.back(), "password updated");
  EXPECT_TRUE(refuses(server.port("B")));
  EXPECT_TRUE(Tunnel(server.port("D"), "aes-256-cfb", "d", echo.port()).Echo(PatternBytes(10, 3)));
  EXPECT_TRUE(open.Echo(PatternBytes(3000, 4)));
  EXPECT_FALSE(server.process().WaitExit(0ms));

  // Once the port is free, the next reload opens it.
  squatter.close();
  server.Reload();
  EXPECT_TRUE(Tunnel(server.port("C"), "aes-256-cfb", "c", echo.port()).Echo(PatternBytes(10, 5)));
}

// A stop signal is never dropped, not even behind a queue of hang-ups.
// What is not a regular file of at most 16 MiB is refused without being read: at start-up as an
// unreadable file, in a reload with its line and no change. Neither waits on a FIFO, so a stop
// signal after such a reload still ends the server at once.
TEST(ReloadE2E, RefusesWhatIsNotARegularFileOfBoundedSize) {
  struct Refused {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    const char *reason;
  };
  const Refused cases[] = {
      {"FIFO", [](const auto &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file but a FIFO"},
      {"endless device",
       [](const auto &path) { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file but a character device"},
      {"one byte over 16 MiB",
       [](const auto &path) {
         std::ofstream(path) << "{}";
         std::filesystem::resize_file(path, (16u << 20) + 1);
       },
       "file larger than the limit of 16777216 bytes"},
  };
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a"}})", {"A"});
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("velkaro-refused");
    c.make(dir.path() / "config.json");
    Process startUp(binary, {}, dir.path().string());
    std::optional<velkaro::test::ExitStatus> status = startUp.WaitExit(10s);
    ASSERT_TRUE(status) << "start-up hangs";
    EXPECT_EQ(status->exitCode, 1);
    EXPECT_EQ(startUp.Stderr(), fmt::format("error reading config.json: {}\n", c.reason));

    std::filesystem::remove(server.path());
    c.make(server.path());
    server.Reload();
    EXPECT_THAT(lastReload(server.Stdout()),
                ElementsAre("updating password",
                            fmt::format("error parsing config file reload.json to update "
                                        "password: {}",
                                        c.reason)));
    EXPECT_TRUE(
        Tunnel(server.port("A"), "aes-256-cfb", "a", echo.port()).Echo(PatternBytes(10, 1)));
  }
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  std::optional<velkaro::test::ExitStatus> status = server.process().WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
}

// A syntax error inside a password's string: the message names line, column and what was wrong,
// but holds no byte of the file, at start-up (with and without -d) and in a reload's log line.
TEST(ReloadE2E, DecoderErrorsNeverShowThePassword) {
  const std::string before = "Kq7frontHALF";
  const std::string after = "Zr4backHALF";
  struct Mistake {
    const char *name;
    std::string file;
  };
  const std::string pw = "{\"password\": ";
  const Mistake cases[] = {
      {"unterminated string", pw + "\"" + before + after},
      {"raw tab", pw + "\"" + before + "\t" + after + "\"}"},
      {"raw line break", pw + "\"" + before + "\n" + after + "\"}"},
      {"unknown escape", pw + "\"" + before + "\\q" + after + "\"}"},
      {"broken unicode escape", pw + "\"" + before + "\\u12G4" + after + "\"}"},
      {"lone surrogate", pw + "\"" + before + "\\uD800" + after + "\"}"},
      {"invalid UTF-8", pw + "\"" + before + "\xff" + after + "\"}"},
      {"password without quotes", pw + before + after + "}"},
      {"in the port map", R"({"port_password": {"9000": ")" + before + "\t" + after + "\"}}"},
  };
  auto showsPassword = [&](const std::string &text) {
    return text.find(before) != std::string::npos || text.find(after) != std::string::npos ||
           text.find("last read") != std::string::npos;
  };
  ReloadServer server(R"({"port_password": {"PORT_A": "a"}})", {"A"}, {"-d"});
  for (const Mistake &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool debugOn : {false, true}) {
      TempDir dir("velkaro-mistake");
      std::ofstream(dir.path() / "config.json", std::ios::binary) << c.file;
      Process startUp(binary, debugOn ? std::vector<std::string>{"-d"} : std::vector<std::string>{},
                      dir.path().string());
      std::optional<velkaro::test::ExitStatus> status = startUp.WaitExit(10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->exitCode, 1);
      EXPECT_THAT(startUp.Stderr(),
                  MatchesRegex("error reading config\\.json: parse error at line [0-9]+, column "
                               "[0-9]+: syntax error while parsing [^\n]+\n"));
      EXPECT_FALSE(showsPassword(startUp.Stderr() + startUp.Stdout())) << startUp.Stderr();
    }
    server.Write(c.file);
    server.Reload();
    std::vector<std::string> lines = lastReload(server.Stdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], MatchesRegex("error parsing config file reload\\.json to update "
                                       "password: parse error at line [0-9]+, column [0-9]+: .+"));
  }
  EXPECT_FALSE(showsPassword(server.Stdout() + server.Stderr())) << server.Stdout();
}

// Under a memory limit, a reload whose file would need more memory than is left fails like a
// file that cannot be read: the server goes on serving, and the next good file is reloaded.
TEST(ReloadE2E, ReloadOfAFileTooLargeToDecodeChangesNothing) {
  if (test::BinariesSanitized())
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  if (std::getenv("VELKARO_TEST_CORE") != nullptr)
    GTEST_SKIP() << "with more I/O threads, their own allocations may be the ones that fail";
  TempDir dir("velkaro-memory");
  const std::uint16_t port = velkaro::test::FreeServerPort();
  // The limit below is measured for a server without the 10 MB of its replay filter.
  const std::string good =
      fmt::format(R"({{"server_port": {}, "password": "m", "replay_filter": false}})", port);
  auto write = [&](const std::string &text) {
    std::ofstream(dir.path() / "next.json", std::ios::binary) << text;
    std::filesystem::rename(dir.path() / "next.json", dir.path() / "config.json");
  };
  write(good);
  // Millions of empty lists: under 16 MiB of text, well over the limit if it were decoded.
  std::string lists = "{\"server\": [[]";
  while (lists.size() < (16u << 20) - 10)
    lists += ",[]";
  lists += "]}";
  Process server("/bin/sh", {"-c", "ulimit -v 700000 && exec \"$0\" \"$@\"", binary},
                 dir.path().string());
  ASSERT_TRUE(server.WaitForStdout("server listening port", 10s)) << server.Stderr();

  write(lists);
  ASSERT_TRUE(server.Signal(SIGHUP));
  EXPECT_TRUE(server.WaitForStdout(
      " error parsing config file config.json to update password: document holds more than "
      "1048576 values\n",
      60s))
      << server.Stdout() << server.Stderr();
  EXPECT_FALSE(server.WaitExit(100ms)) << server.Stderr();

  EchoDestination echo;
  EXPECT_TRUE(Tunnel(port, "aes-256-cfb", "m", echo.port()).Echo(PatternBytes(100, 1)));
  write(good);
  ASSERT_TRUE(server.Signal(SIGHUP));
  EXPECT_TRUE(server.WaitForStdout(" password updated\n", 60s)) << server.Stdout();
  ASSERT_TRUE(server.Signal(SIGTERM));
  std::optional<velkaro::test::ExitStatus> status = server.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0);
}

// A time-out too large to represent means none: tunnels work, from the option and from a reload.
TEST(ReloadE2E, TimeoutTooLargeToRepresentMeansNone) {
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a"}})", {"A"}, {"-t", "9300000000"});
  Tunnel fromOption(server.port("A"), "aes-256-cfb", "a", echo.port());
  EXPECT_TRUE(fromOption.Echo(PatternBytes(100, 1)));
  server.Write(R"({"port_password": {"PORT_A": "a"}, "timeout": 9223372036854775807})");
  server.Reload();
  EXPECT_TRUE(Tunnel(server.port("A"), "aes-256-cfb", "a", echo.port()).Echo(PatternBytes(100, 2)));
  EXPECT_TRUE(fromOption.Echo(PatternBytes(100, 3)));
  EXPECT_EQ(Count(server.Stdout(), "i/o timeout"), 0u) << server.Stdout();
}

// "request_timeout" bounds the IV and header alone: a client that stalls in its IV is cut after
// it, while a tunnel stays open without any read time-out.
TEST(ReloadE2E, RequestTimeoutBoundsOnlyTheHeader) {
  EchoDestination echo;
  ReloadServer server(R"({"port_password": {"PORT_A": "a"}, "request_timeout": 1})", {"A"},
                      {"-t", "0"});
  const auto start = std::chrono::steady_clock::now();
  Tunnel idle(server.port("A"), "aes-256-cfb", "a", echo.port());
  ASSERT_TRUE(idle.connected());
  TestSocket stalled;
  ASSERT_TRUE(stalled.Connect("127.0.0.1", server.port("A")));
  ASSERT_TRUE(stalled.SendAll(PatternBytes(8, 2))); // half the IV
  EXPECT_EQ(stalled.WaitClosed(10s), std::optional<std::size_t>(0));
  const auto cut = std::chrono::steady_clock::now() - start;
  EXPECT_GE(cut, 900ms);
  EXPECT_LT(cut, 5s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(idle.Echo(PatternBytes(100, 3))) << "the tunnel kept the header's deadline";
}

TEST(ReloadE2E, InterruptAndTerminateEndWithStatusZero) {
  struct Stop {
    int signo;
    const char *line;
    int hangUpsBefore;
  };
  const Stop cases[] = {
      {SIGINT, "caught signal interrupt, exit", 0},
      {SIGTERM, "caught signal terminated, exit", 0},
      {SIGINT, "caught signal interrupt, exit", 5},
      {SIGTERM, "caught signal terminated, exit", 5},
  };
  for (const Stop &c : cases) {
    SCOPED_TRACE(fmt::format("{} after {} hang-ups", c.line, c.hangUpsBefore));
    ReloadServer server(R"({"port_password": {"PORT_A": "a"}})", {"A"});
    for (int i = 0; i < c.hangUpsBefore; ++i)
      ASSERT_TRUE(server.process().Signal(SIGHUP));
    ASSERT_TRUE(server.process().Signal(c.signo));
    std::optional<velkaro::test::ExitStatus> status = server.process().WaitExit(10s);
    ASSERT_TRUE(status) << server.Stdout();
    EXPECT_EQ(status->exitCode, 0) << server.Stdout();
    std::vector<std::string> lines = messages(server.Stdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

} // namespace
} // namespace velkaro
