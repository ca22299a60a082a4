// The protections of a server on the open internet, through the built binary over loopback: the
// replay filter and its file, probe resistance and the destination rules.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/embeddings.h"
#include "support/process.h"
#include "support/redis.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "support/tool.h"
#include "velkaro-server/sharedbloom.h"
#include "velkaro/addr.h"
#include "velkaro/encrypt.h"
#include "velkaro/replayfilter.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using velkaro::test::ByteVec;
using velkaro::test::concat;
using velkaro::test::Count;
using velkaro::test::DomainHeader;
using velkaro::test::EchoDestination;
using velkaro::test::IPv4Header;
using velkaro::test::IPv6Header;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::RedisServer;
using velkaro::test::TempDir;
using velkaro::test::TestSocket;
using velkaro::test::TunnelClient;

const std::string password = "hardening";

std::shared_ptr<Cipher> cipherFor(const std::string &method) {
  Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
  if (!made)
    throw std::runtime_error("cipher: " + made.error().message());
  return *made;
}

// The server on a free port with a configuration file of settings beside the port map; its
// directory outlives a restart.
class HardenedServer {
public:
  explicit HardenedServer(std::string settings, std::string method = "aes-256-cfb",
                          std::vector<std::string> args = {})
      : settings_(std::move(settings)), method_(std::move(method)), args_(std::move(args)) {
    Start();
  }
  ~HardenedServer() { Kill(); }

  void Start() {
    process_ = velkaro::test::StartServer(dir_.path(), [&] {
      port_ = velkaro::test::FreeServerPort();
      std::ofstream(dir_ / "config.json", std::ios::trunc)
          << fmt::format(R"({{"port_password": {{"{}": "{}"}}, "method": "{}"{}{}}})", port_,
                         password, method_, settings_.empty() ? "" : ", ", settings_);
      std::vector<std::string> args = {"-c", "config.json"};
      args.insert(args.end(), args_.begin(), args_.end());
      return velkaro::test::ServerStart{args, {fmt::format("server listening port {}", port_)}};
    });
  }
  // SIGTERM, and its exit status.
  int Stop() {
    process_->Signal(SIGTERM);
    std::optional<velkaro::test::ExitStatus> status = process_->WaitExit(20s);
    return status ? status->exitCode : -1;
  }
  void Kill() {
    if (process_ != nullptr) {
      process_->Signal(SIGKILL);
      process_->WaitExit(10s);
    }
  }

  std::uint16_t port() const { return port_; }
  const TempDir &dir() const { return dir_; }
  Process &process() { return *process_; }
  std::string Stdout() const { return process_->Stdout(); }

private:
  TempDir dir_{"velkaro-hardening"};
  std::string settings_;
  std::string method_;
  std::vector<std::string> args_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

constexpr std::size_t recordedPayload = 40;

// One client stream as it went over the wire: the IV and the ciphertext of a request for the echo
// destination with a payload behind it.
ByteVec recordStream(const std::string &method, std::uint16_t echoPort, std::uint32_t seed) {
  std::shared_ptr<Cipher> client = cipherFor(method)->Copy();
  ByteVec wire;
  if (client->ivLen() > 0) {
    Result<IV> iv = client->initEncrypt();
    if (!iv)
      throw std::runtime_error("iv");
    wire.assign(iv->begin(), iv->end());
  }
  const ByteVec plain =
      concat(IPv4Header(127, 0, 0, 1, echoPort), PatternBytes(recordedPayload, seed));
  ByteVec cipherText(plain.size());
  client->encrypt(cipherText, plain);
  return concat(wire, cipherText);
}

// Sends wire bytes as they are. What comes back: the server's IV and the echoed payload when the
// stream tunnels, nothing when the server closes at once; nullopt when it holds the connection
// without an answer.
std::optional<ByteVec> sendRaw(std::uint16_t port, const std::string &method, const ByteVec &wire,
                               std::uint16_t *clientPort = nullptr) {
  TestSocket socket;
  if (!socket.Connect("127.0.0.1", port) || !socket.SendAll(wire))
    return std::nullopt;
  if (clientPort != nullptr)
    *clientPort = socket.LocalPort();
  const std::size_t answer = cipherFor(method)->ivLen() + recordedPayload;
  ByteVec got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  std::array<std::uint8_t, 4096> chunk;
  while (got.size() < answer) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    std::optional<std::size_t> n = left > 0ms ? socket.Recv(chunk, left) : std::nullopt;
    if (!n)
      return std::nullopt;
    if (*n == 0)
      break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return got;
}

bool tunnels(std::uint16_t port, const std::string &method, const ByteVec &wire) {
  std::optional<ByteVec> answer = sendRaw(port, method, wire);
  return answer && answer->size() == cipherFor(method)->ivLen() + recordedPayload;
}

std::string repeatedLine(std::uint16_t clientPort, std::uint16_t serverPort) {
  return fmt::format("error getting request 127.0.0.1:{} 127.0.0.1:{} repeated IV\n", clientPort,
                     serverPort);
}

TEST(ReplayFilterE2E, ReplayedAndReflectedStreamsAreRefused) {
  EchoDestination echo;
  for (const char *method : {"aes-256-cfb", "chacha20", "rc4-md5", "bf-cfb"}) {
    SCOPED_TRACE(method);
    HardenedServer server("", method);
    const ByteVec recorded = recordStream(method, echo.port(), 1);
    std::optional<ByteVec> first = sendRaw(server.port(), method, recorded);
    ASSERT_TRUE(first && first->size() == cipherFor(method)->ivLen() + recordedPayload)
        << server.Stdout();

    std::uint16_t clientPort = 0;
    EXPECT_EQ(sendRaw(server.port(), method, recorded, &clientPort), ByteVec{}) << "a replay";
    EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s))
        << server.Stdout();

    // The server's own IV sent back as a client's: its answer reflected.
    const auto ivLen = static_cast<std::ptrdiff_t>(cipherFor(method)->ivLen());
    const ByteVec reflected = concat(ByteVec(first->begin(), first->begin() + ivLen),
                                     ByteVec(recorded.begin() + ivLen, recorded.end()));
    EXPECT_EQ(sendRaw(server.port(), method, reflected, &clientPort), ByteVec{}) << "a reflection";
    EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s));

    EXPECT_TRUE(tunnels(server.port(), method, recordStream(method, echo.port(), 2)))
        << "a fresh stream";
  }
}

// The filter off, or a method without an IV, which nothing can protect: a replay tunnels again.
TEST(ReplayFilterE2E, ReplaysGoThroughWithoutTheFilter) {
  EchoDestination echo;
  struct Case {
    const char *settings;
    const char *method;
  };
  for (const Case &c : {Case{R"("replay_filter": false)", "aes-256-cfb"}, Case{"", "rc4"}}) {
    SCOPED_TRACE(c.method);
    HardenedServer server(c.settings, c.method);
    const ByteVec recorded = recordStream(c.method, echo.port(), 2);
    EXPECT_TRUE(tunnels(server.port(), c.method, recorded));
    EXPECT_TRUE(tunnels(server.port(), c.method, recorded));
    EXPECT_EQ(Count(server.Stdout(), "repeated IV"), 0u);
  }
}

TEST(ReplayFilterE2E, ReplayFileKeepsTheFilterOverARestart) {
  EchoDestination echo;
  HardenedServer server(R"("replay_file": "replay.bin", "replay_capacity": 5000)");
  const ByteVec recorded = recordStream("aes-256-cfb", echo.port(), 3);
  ASSERT_TRUE(tunnels(server.port(), "aes-256-cfb", recorded));

  EXPECT_EQ(server.Stop(), 0);
  const std::filesystem::path file = server.dir() / "replay.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  server.Start();
  std::uint16_t clientPort = 0;
  EXPECT_EQ(sendRaw(server.port(), "aes-256-cfb", recorded, &clientPort), ByteVec{})
      << "replayed after a restart";
  EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s));
  EXPECT_EQ(server.Stop(), 0);

  // A damaged file is logged and replaced, never trusted and never fatal.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  server.Start();
  EXPECT_TRUE(server.process().WaitForStdout("error loading replay file replay.bin: ", 5s));
  EXPECT_TRUE(tunnels(server.port(), "aes-256-cfb", recorded)) << "an empty filter";
  EXPECT_EQ(server.Stop(), 0);
  Result<std::unique_ptr<ReplayFilter>> saved = LoadReplayFile(file.string(), 5000);
  ASSERT_TRUE(saved) << "the bad file was replaced: " << saved.error().message();
  EXPECT_FALSE((*saved)->Remember(ConstBytes(recorded).first(16), {}));
}

// Junk that never makes a valid request leaves the filter as it was. 1 000 connections of 17
// random bytes (an IV and one byte) would otherwise push a recorded stream out of a filter of
// 1 000, with their own IVs and the server's.
TEST(ReplayFilterE2E, JunkDoesNotFlushTheFilter) {
  constexpr std::size_t junk = 1000;
  EchoDestination echo;
  HardenedServer server(fmt::format(R"("replay_capacity": {})", junk));
  const ByteVec recorded = recordStream("aes-256-cfb", echo.port(), 4);
  ASSERT_TRUE(tunnels(server.port(), "aes-256-cfb", recorded));
  for (std::size_t i = 0; i < junk; ++i) {
    TestSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(socket.SendAll(PatternBytes(17, static_cast<std::uint32_t>(1000 + i))));
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Count(server.Stdout(), "error getting request") < junk &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Count(server.Stdout(), "error getting request"), junk);

  std::uint16_t clientPort = 0;
  EXPECT_EQ(sendRaw(server.port(), "aes-256-cfb", recorded, &clientPort), ByteVec{});
  EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s))
      << server.Stdout();
}

// Waits up to 5 s for path to hold bytes, or to be empty.
bool waitForBytes(const std::filesystem::path &path, bool empty = false) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && (size == 0) == empty)
      return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A crash loses at most the last second: what the filter remembered since the file was saved is
// in the journal. A damaged journal is logged and costs only what it held.
TEST(ReplayFilterE2E, JournalKeepsStreamsOverACrash) {
  EchoDestination echo;
  HardenedServer server(R"("replay_file": "replay.bin", "replay_capacity": 5000)");
  const std::filesystem::path journal = server.dir() / "replay.bin.journal";
  // The save at start-up, which empties the journal, comes first.
  ASSERT_TRUE(waitForBytes(journal, true));
  const ByteVec first = recordStream("aes-256-cfb", echo.port(), 5);
  ASSERT_TRUE(tunnels(server.port(), "aes-256-cfb", first));
  ASSERT_TRUE(waitForBytes(journal)) << server.Stdout();

  server.Kill();
  server.Start();
  std::uint16_t clientPort = 0;
  EXPECT_EQ(sendRaw(server.port(), "aes-256-cfb", first, &clientPort), ByteVec{})
      << "replayed after a crash";
  EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s))
      << server.Stdout();

  // The restart saved the file again, with the first stream in it, and emptied the journal.
  ASSERT_TRUE(waitForBytes(journal, true));
  const ByteVec second = recordStream("aes-256-cfb", echo.port(), 6);
  ASSERT_TRUE(tunnels(server.port(), "aes-256-cfb", second));
  ASSERT_TRUE(waitForBytes(journal));
  server.Kill();
  {
    std::fstream damaged(journal, std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(10);
    damaged.put('\xff');
  }
  server.Start();
  EXPECT_TRUE(server.process().WaitForStdout(
      "error loading replay journal replay.bin.journal: batch 1 at byte 0 ", 5s))
      << server.Stdout();
  EXPECT_TRUE(tunnels(server.port(), "aes-256-cfb", second)) << "lost with the journal";
  EXPECT_EQ(sendRaw(server.port(), "aes-256-cfb", first, &clientPort), ByteVec{});
  EXPECT_TRUE(server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s));
}

// How the server treats one random probe under the read time-out.
enum class Fate { ClosedAtOnce, HeldToTimeout };

// What today's server does with the probe: it waits while the IV or the header is incomplete,
// and closes at once on a header it refuses. nullopt for a probe that would name a domain, as
// the server would ask the resolver about a random name.
std::optional<Fate> fateWithoutResistance(const ByteVec &probe) {
  std::shared_ptr<Cipher> server = cipherFor("aes-256-cfb")->Copy();
  const std::size_t ivLen = server->ivLen();
  if (probe.size() < ivLen + 2)
    return Fate::HeldToTimeout;
  if (server->initDecrypt(ConstBytes(probe).first(ivLen)))
    throw std::runtime_error("iv");
  ByteVec plain(probe.size() - ivLen);
  server->decrypt(plain, ConstBytes(probe).subspan(ivLen));
  switch (plain[0]) {
  case 1:
    return plain.size() >= 7 ? Fate::ClosedAtOnce : Fate::HeldToTimeout; // a forbidden address
  case 4:
    return plain.size() >= 19 ? Fate::ClosedAtOnce : Fate::HeldToTimeout;
  case 3:
    return plain.size() >= std::size_t{plain[1]} + 4 ? std::nullopt
                                                     : std::optional(Fate::HeldToTimeout);
  }
  return Fate::ClosedAtOnce; // an address type that does not exist
}

// Random probes of 1 to 64 bytes. Every address is forbidden, so that no probe sends the server
// anywhere. With probe resistance, none is closed before the read time-out, and the server
// never sends a byte; without it, the closes of today.
TEST(ProbeResistanceE2E, RandomProbesLearnNothingFromTheClose) {
  constexpr auto timeout = 3s;
  std::vector<ByteVec> probes;
  std::vector<Fate> today;
  for (std::uint32_t seed = 1; probes.size() < 64; ++seed) {
    ByteVec probe = PatternBytes(probes.size() + 1, seed);
    if (std::optional<Fate> fate = fateWithoutResistance(probe)) {
      probes.push_back(std::move(probe));
      today.push_back(*fate);
    }
  }
  ASSERT_GT(std::count(today.begin(), today.end(), Fate::ClosedAtOnce), 30);

  for (const bool resistant : {true, false}) {
    SCOPED_TRACE(resistant ? "resistant" : "as today");
    HardenedServer server(
        fmt::format(R"("probe_resistance": {}, "forbidden_destinations": ["0.0.0.0/0", "::/0"])",
                    resistant),
        "aes-256-cfb", {"-t", std::to_string(timeout.count())});
    struct Seen {
      std::optional<std::size_t> bytes; // before the close; nullopt: still open at the end
      std::chrono::milliseconds after{};
    };
    std::vector<Seen> seen(probes.size());
    std::vector<std::thread> probers;
    for (std::size_t i = 0; i < probes.size(); ++i)
      probers.emplace_back([&, i] {
        TestSocket socket;
        const auto start = std::chrono::steady_clock::now();
        if (!socket.Connect("127.0.0.1", server.port()) || !socket.SendAll(probes[i]))
          return;
        seen[i].bytes = socket.WaitClosed(3 * timeout + 3s);
        seen[i].after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      });
    // Refusals are logged at once, well before the time-out ends a connection.
    const auto refusals =
        static_cast<std::size_t>(std::count(today.begin(), today.end(), Fate::ClosedAtOnce));
    const auto logBy = std::chrono::steady_clock::now() + timeout * 3 / 4;
    auto logged = [&] {
      const std::string out = server.Stdout();
      return Count(out, " not supported\n") + Count(out, " destination not allowed\n");
    };
    while (logged() < refusals && std::chrono::steady_clock::now() < logBy)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logged(), refusals);
    for (std::thread &t : probers)
      t.join();

    for (std::size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(fmt::format("probe of {} bytes", probes[i].size()));
      ASSERT_EQ(seen[i].bytes, 0u) << "sent nothing and closed in the end";
      const bool atOnce = seen[i].after < timeout / 2;
      if (resistant)
        EXPECT_GE(seen[i].after, timeout - 100ms) << "closed before its time-out";
      else
        EXPECT_EQ(atOnce, today[i] == Fate::ClosedAtOnce) << seen[i].after.count() << " ms";
    }
  }
}

// Every way a client names the server host's loopback, and the server's own port, is refused
// under "private", a name included: the rule applies to the addresses a name resolves to.
TEST(DestinationRulesE2E, PrivateRefusesEverySpellingOfLoopback) {
  EchoDestination echo;
  HardenedServer server(R"("forbidden_destinations": ["private"])");
  const std::uint16_t port = echo.port();
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  struct Case {
    ByteVec header;
    std::string host;
  };
  const Case cases[] = {
      {IPv4Header(127, 0, 0, 1, port), fmt::format("127.0.0.1:{}", port)},
      {IPv4Header(0, 0, 0, 0, port), fmt::format("0.0.0.0:{}", port)},
      {IPv6Header(mapped, port), fmt::format("127.0.0.1:{}", port)},
      {IPv6Header(loopback6, port), fmt::format("[::1]:{}", port)},
      {IPv6Header({}, port), fmt::format("[::]:{}", port)},
      {DomainHeader("localhost", port), fmt::format("localhost:{}", port)},
      {DomainHeader("127.1", port), fmt::format("127.1:{}", port)},
      {DomainHeader("2130706433", port), fmt::format("2130706433:{}", port)},
      {DomainHeader("0x7f000001", port), fmt::format("0x7f000001:{}", port)},
      {IPv4Header(127, 0, 0, 1, server.port()), fmt::format("127.0.0.1:{}", server.port())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    TunnelClient client(cipherFor("aes-256-cfb"));
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(concat(c.header, PatternBytes(20, 1))));
    EXPECT_EQ(client.socket().WaitClosed(5s), 0u);
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("error connecting to: {} destination not allowed\n", c.host), 5s))
        << server.Stdout();
  }
  EXPECT_EQ(Count(server.Stdout(), "destination not allowed"), std::size(cases));
}

// Through a NAT64 gateway, a 6to4 relay or a Teredo relay, an IPv6 destination reaches the IPv4
// address it embeds; every such spelling of a private address is refused before any connect.
TEST(DestinationRulesE2E, PrivateRefusesEveryIPv6EmbeddingOfAPrivateAddress) {
  HardenedServer server(R"("forbidden_destinations": ["private"])");
  constexpr std::uint16_t port = 80;
  std::size_t refused = 0;
  for (const char *inside : {"127.0.0.1", "10.0.0.1", "169.254.169.254"})
    for (const std::string &form :
         velkaro::test::IPv6Embeddings(asio::ip::make_address_v4(inside))) {
      SCOPED_TRACE(form);
      const asio::ip::address_v6::bytes_type ip = asio::ip::make_address_v6(form).to_bytes();
      TunnelClient client(cipherFor("aes-256-cfb"));
      ASSERT_TRUE(client.Connect(server.port()));
      ASSERT_TRUE(client.Send(IPv6Header(ip, port)));
      EXPECT_EQ(client.socket().WaitClosed(5s), 0u);
      EXPECT_TRUE(server.process().WaitForStdout(
          fmt::format("error connecting to: {} destination not allowed\n",
                      JoinHostPort(IPv6Text(ip), std::to_string(port))),
          5s))
          << server.Stdout();
      ++refused;
    }
  EXPECT_EQ(Count(server.Stdout(), "destination not allowed"), refused);
}

TEST(DestinationRulesE2E, OnlyTheListedNetworksAreRefused) {
  EchoDestination echo;
  HardenedServer server(R"("forbidden_destinations": ["127.0.0.2/32"])");
  TunnelClient refused(cipherFor("aes-256-cfb"));
  ASSERT_TRUE(refused.Connect(server.port()));
  ASSERT_TRUE(refused.Send(IPv4Header(127, 0, 0, 2, echo.port())));
  EXPECT_EQ(refused.socket().WaitClosed(5s), 0u);
  EXPECT_TRUE(server.process().WaitForStdout(
      fmt::format("error connecting to: 127.0.0.2:{} destination not allowed\n", echo.port()), 5s));

  TunnelClient allowed(cipherFor("aes-256-cfb"));
  ASSERT_TRUE(allowed.Connect(server.port()));
  const ByteVec payload = PatternBytes(100, 2);
  ASSERT_TRUE(allowed.Send(concat(IPv4Header(127, 0, 0, 1, echo.port()), payload)));
  EXPECT_EQ(allowed.ReadExactly(payload.size(), 5s), payload);
}

// The replay memory a fleet shares: servers of one secret over real redis-server nodes.
constexpr const char *fleetSecret = "fleet secret";
constexpr std::size_t fleetCapacity = 5000;

// A server of the fleet with a metrics endpoint; timeout in milliseconds, fail "open" or
// "closed".
class FleetServer : public HardenedServer {
public:
  FleetServer(const std::vector<const RedisServer *> &nodes, std::string extra = {},
              std::uint16_t metricsPort = velkaro::test::FreeServerPort())
      : HardenedServer(settings(nodes, extra, metricsPort)), metricsPort_(metricsPort) {
    for (const RedisServer *node : nodes)
      nodes_.push_back(node->address());
    EXPECT_TRUE(WaitUp()) << Stdout();
  }

  std::string Scrape() { return velkaro::test::Scrape(metricsPort_, dir().path()); }
  // The value of one sample, by its name and labels as written; -1 when absent.
  double Sample(const std::string &series) { return velkaro::test::Sample(Scrape(), series); }
  double Checks(const std::string &node, const char *result) {
    return Sample(
        fmt::format(R"(velkaro_replay_redis_checks_total{{node="{}",result="{}"}})", node, result));
  }
  // Until every node is up on every I/O thread, at most 5 s.
  bool WaitUp() {
    for (int i = 0; i < 250; ++i) {
      const std::string scrape = Scrape();
      if (std::all_of(nodes_.begin(), nodes_.end(), [&](const std::string &node) {
            return scrape.find(fmt::format(R"(velkaro_replay_redis_up{{node="{}"}} 1)", node)) !=
                   std::string::npos;
          }))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  static std::string settings(const std::vector<const RedisServer *> &nodes,
                              const std::string &extra, std::uint16_t metricsPort) {
    std::string list;
    for (const RedisServer *node : nodes)
      list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", node->address());
    return fmt::format(
        R"("replay_capacity": {}, "replay_redis": [{}], "replay_redis_secret": "{}",)"
        R"( "replay_redis_timeout": 1000, "metrics": "127.0.0.1:{}"{}{})",
        fleetCapacity, list, fleetSecret, metricsPort, extra.empty() ? "" : ", ", extra);
  }

  std::uint16_t metricsPort_;
  std::vector<std::string> nodes_;
};

// A recorded stream whose IV belongs to the node at index node of nodes.
ByteVec streamOfNode(const std::vector<const RedisServer *> &nodes, std::size_t node,
                     std::uint16_t echoPort, std::uint32_t seed) {
  std::vector<std::string> names;
  for (const RedisServer *n : nodes)
    names.push_back(n->address());
  const server::SharedBloom bloom(fleetSecret, fleetCapacity);
  for (int tries = 0; tries < 200; ++tries) {
    ByteVec stream = recordStream("aes-256-cfb", echoPort, seed);
    if (bloom.Locate(ConstBytes(stream).first(16), names).node == node)
      return stream;
  }
  throw std::runtime_error("no IV of that node in 200 tries");
}

// Refused at this server as a repeated IV, logged so.
::testing::AssertionResult refusedAsRepeated(HardenedServer &server, const ByteVec &stream) {
  std::uint16_t clientPort = 0;
  if (std::optional<ByteVec> answer = sendRaw(server.port(), "aes-256-cfb", stream, &clientPort);
      answer != ByteVec{})
    return ::testing::AssertionFailure() << "not closed at once";
  if (!server.process().WaitForStdout(repeatedLine(clientPort, server.port()), 5s))
    return ::testing::AssertionFailure() << server.Stdout();
  return ::testing::AssertionSuccess();
}

TEST(SharedReplayE2E, AStreamRecordedAtOneServerIsRefusedAtAnother) {
  EchoDestination echo;
  RedisServer redis(RedisServer::Listen::loopbackPort);
  const std::vector<const RedisServer *> nodes = {&redis};
  FleetServer a(nodes), b(nodes);
  const ByteVec recorded = recordStream("aes-256-cfb", echo.port(), 1);
  ASSERT_TRUE(tunnels(a.port(), "aes-256-cfb", recorded)) << a.Stdout();
  EXPECT_TRUE(refusedAsRepeated(b, recorded));
  EXPECT_EQ(b.Checks(redis.address(), "seen"), 1);
  EXPECT_EQ(b.Sample(fmt::format(
                R"(velkaro_request_errors_total{{port="{}",reason="repeated_iv"}})", b.port())),
            1);
  EXPECT_EQ(a.Checks(redis.address(), "new"), 1);

  // Fresh streams go through either server, and are then known to the other.
  const ByteVec atB = recordStream("aes-256-cfb", echo.port(), 2);
  EXPECT_TRUE(tunnels(b.port(), "aes-256-cfb", atB));
  EXPECT_TRUE(tunnels(a.port(), "aes-256-cfb", recordStream("aes-256-cfb", echo.port(), 3)));
  EXPECT_TRUE(refusedAsRepeated(a, atB));
  EXPECT_EQ(b.Sample("velkaro_replay_redis_seconds_count"), 2);

  const std::filesystem::path scrape = b.dir() / "scrape.txt";
  std::ofstream(scrape) << b.Scrape();
  Process promtool("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < scrape.txt"},
                   b.dir().path().string());
  std::optional<velkaro::test::ExitStatus> checked = promtool.WaitExit(30s);
  EXPECT_TRUE(checked && checked->exitCode == 0) << promtool.Stdout() << promtool.Stderr();
}

// Three nodes, one killed: its share follows replay_redis_fail, the others stay shared, and its
// return, empty, is picked up and costs only what it held.
TEST(SharedReplayE2E, ANodeDownFollowsTheFailModeAndItsReturnIsPickedUp) {
  EchoDestination echo;
  RedisServer first, second(RedisServer::Listen::loopbackPort), third;
  const std::vector<const RedisServer *> nodes = {&first, &second, &third};
  FleetServer open(nodes), closed(nodes, R"("replay_redis_fail": "closed")");
  const ByteVec lost = streamOfNode(nodes, 2, echo.port(), 10);
  ASSERT_TRUE(tunnels(open.port(), "aes-256-cfb", lost));
  const ByteVec kept = streamOfNode(nodes, 0, echo.port(), 11);
  ASSERT_TRUE(tunnels(open.port(), "aes-256-cfb", kept));

  third.Stop();
  const ByteVec ofStopped = streamOfNode(nodes, 2, echo.port(), 12);
  EXPECT_TRUE(tunnels(open.port(), "aes-256-cfb", ofStopped)) << "open: served";
  EXPECT_GE(open.Checks(third.address(), "error"), 1);
  std::uint16_t clientPort = 0;
  EXPECT_EQ(
      sendRaw(closed.port(), "aes-256-cfb", streamOfNode(nodes, 2, echo.port(), 13), &clientPort),
      ByteVec{})
      << "closed: refused";
  EXPECT_TRUE(closed.process().WaitForStdout(
      fmt::format("error getting request 127.0.0.1:{} 127.0.0.1:{} replay memory unavailable\n",
                  clientPort, closed.port()),
      5s))
      << closed.Stdout();
  EXPECT_TRUE(refusedAsRepeated(closed, kept)) << "the other nodes are still shared";
  const ByteVec ofSecond = streamOfNode(nodes, 1, echo.port(), 14);
  EXPECT_TRUE(tunnels(closed.port(), "aes-256-cfb", ofSecond));
  EXPECT_TRUE(refusedAsRepeated(open, ofSecond));

  third.Start();
  EXPECT_TRUE(open.WaitUp());
  EXPECT_TRUE(closed.WaitUp()) << closed.Stdout();
  EXPECT_TRUE(closed.process().WaitForStdout(
      fmt::format("replay memory node {} up\n", third.address()), 1s));
  EXPECT_TRUE(tunnels(closed.port(), "aes-256-cfb", lost)) << "lost with the node's memory";
  const ByteVec afterReturn = streamOfNode(nodes, 2, echo.port(), 15);
  EXPECT_TRUE(tunnels(open.port(), "aes-256-cfb", afterReturn));
  EXPECT_TRUE(refusedAsRepeated(closed, afterReturn));
  EXPECT_TRUE(refusedAsRepeated(closed, kept));
}

// A node that holds its connections but answers nothing costs a connection at most
// replay_redis_timeout, and is then skipped until it answers again.
TEST(SharedReplayE2E, AStoppedNodeCostsAtMostTheTimeout) {
  constexpr auto timeout = 300ms;
  EchoDestination echo;
  RedisServer redis;
  const std::vector<const RedisServer *> nodes = {&redis};
  FleetServer a(nodes, fmt::format(R"("replay_redis_timeout": {})", timeout.count()));
  redis.Pause();
  for (std::uint32_t seed = 20; seed < 23; ++seed) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tunnels(a.port(), "aes-256-cfb", recordStream("aes-256-cfb", echo.port(), seed)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 400ms) << seed;
  }
  // Each I/O thread's connection waits once, and is then skipped while down.
  EXPECT_GE(a.Checks(redis.address(), "timeout"), 1);
  EXPECT_TRUE(a.process().WaitForStdout(
      fmt::format("replay memory node {} down: no answer within 300 ms\n", redis.address()), 1s));
  redis.Resume();
  EXPECT_TRUE(a.WaitUp());
}

// Generations of one second: a stream is refused within its generation and the next, and
// forgotten by the fleet after.
TEST(SharedReplayE2E, GenerationsRotate) {
  EchoDestination echo;
  RedisServer redis;
  const std::vector<const RedisServer *> nodes = {&redis};
  FleetServer a(nodes, R"("replay_redis_window": 1)"), b(nodes, R"("replay_redis_window": 1)");
  const ByteVec early = recordStream("aes-256-cfb", echo.port(), 30);
  const ByteVec later = recordStream("aes-256-cfb", echo.port(), 31);
  ASSERT_TRUE(tunnels(a.port(), "aes-256-cfb", early));
  ASSERT_TRUE(tunnels(a.port(), "aes-256-cfb", later));
  const auto generation =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(refusedAsRepeated(b, early));
  std::this_thread::sleep_until(generation + 2s);
  EXPECT_TRUE(tunnels(b.port(), "aes-256-cfb", later)) << "two generations on";
}

} // namespace
} // namespace velkaro
