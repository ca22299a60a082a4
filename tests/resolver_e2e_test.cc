// Names resolved and destinations raced, in a network and mount namespace of the test's own: its
// resolv.conf names the DNS server the test runs, on 127.0.0.1, and its hosts file one name.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/dnsserver.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "support/tool.h"
#include "velkaro/encrypt.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velkaro::test::ByteVec;
using velkaro::test::concat;
using velkaro::test::DnsServer;
using velkaro::test::DomainHeader;
using velkaro::test::EchoDestination;
using velkaro::test::IPv4Header;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::TempDir;
using velkaro::test::TunnelClient;

constexpr const char *password = "resolver-test";

std::shared_ptr<Cipher> cipher() {
  static const std::shared_ptr<Cipher> made = [] {
    Result<std::shared_ptr<Cipher>> c = NewCipher("aes-256-cfb", password);
    return *c;
  }();
  return made;
}

// The server with settings of its own added to its file, killed when this goes away.
class Server {
public:
  explicit Server(const TempDir &dir, const std::string &settings,
                  std::vector<std::string> args = {}) {
    process_ = velkaro::test::StartServer(dir.path(), [&] {
      port_ = velkaro::test::FreeServerPort();
      std::ofstream(dir / "config.json", std::ios::trunc) << fmt::format(
          R"({{"port_password": {{"{}": "{}"}}, "method": "aes-256-cfb", "timeout": 10{}{}}})",
          port_, password, settings.empty() ? "" : ", ", settings);
      std::vector<std::string> all = {"-c", "config.json"};
      all.insert(all.end(), args.begin(), args.end());
      return velkaro::test::ServerStart{all, {fmt::format("server listening port {}", port_)}};
    });
  }
  ~Server() {
    process_->Signal(SIGKILL);
    process_->WaitExit(10s);
  }

  std::uint16_t port() const { return port_; }
  Process &process() { return *process_; }

private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// A tunnel whose header names host at port, sent with a payload that the echo sends back.
class Tunnel {
public:
  Tunnel(std::uint16_t serverPort, const std::string &host, std::uint16_t port,
         std::uint64_t seed = 1)
      : client_(cipher()), payload_(PatternBytes(64, seed)) {
    opened_ =
        client_.Connect(serverPort) && client_.Send(concat(DomainHeader(host, port), payload_));
  }
  Tunnel(std::uint16_t serverPort, const ByteVec &header) : client_(cipher()) {
    opened_ = client_.Connect(serverPort) && client_.Send(header);
  }

  // Whether the payload came back within timeout.
  bool Echoed(velkaro::test::Millis timeout) {
    return opened_ && client_.ReadExactly(payload_.size(), timeout) == payload_;
  }
  // Whether the server closed the tunnel, sending nothing, within timeout.
  bool Refused(velkaro::test::Millis timeout) {
    return opened_ && client_.socket().WaitClosed(timeout) == std::optional<std::size_t>(0);
  }

private:
  TunnelClient client_;
  ByteVec payload_;
  bool opened_ = false;
};

// What the namespace's DNS server answers, by the first label's prefix.
constexpr const char *rules = R"({
  "fast": {"a": ["127.0.0.1"]},
  "slow": {"a": ["127.0.0.1"], "delay": 0.6},
  "shared": {"a": ["127.0.0.1"], "delay": 0.3},
  "dead": {"silent": true},
  "short": {"a": ["127.0.0.1"], "ttl": 1},
  "nx": {"nxdomain": true},
  "both": {"a": ["127.0.0.1"], "aaaa": ["::1"]},
  "v6": {"aaaa": ["::1"]}
})";

class ResolverE2E : public testing::Test {
protected:
  void SetUp() override {
    if (!test::EnterOwnNetworkNamespace() || !test::EnterOwnMountNamespace() ||
        !test::BindOver("/etc/resolv.conf", dir_ / "resolv.conf", "nameserver 127.0.0.1\n") ||
        !test::BindOver("/etc/hosts", dir_ / "hosts", "127.0.0.1 localhost\n::1 hosted.test\n"))
      GTEST_SKIP() << "no network and mount namespace of our own (needs CAP_SYS_ADMIN)";
    echo_.emplace();
  }

  std::uint16_t echoPort() const { return echo_->port(); }

  TempDir dir_{"velkaro-resolver"};
  std::optional<EchoDestination> echo_; // in the namespace
};

TEST_F(ResolverE2E, SlowAndSilentNamesHoldUpOnlyTheTunnelsThatAskedForThem) {
  DnsServer dns("127.0.0.1", 53, rules);
  for (const char *core : {"1", "4"}) {
    SCOPED_TRACE(fmt::format("-core {}", core));
    Server server(dir_, R"("dns_timeout": 1)", {"-core", core});
    std::vector<std::unique_ptr<Tunnel>> slow, dead;
    for (int i = 0; i < 8; ++i)
      slow.push_back(std::make_unique<Tunnel>(server.port(),
                                              fmt::format("slow-{}-{}.test", core, i), echoPort()));
    for (int i = 0; i < 4; ++i)
      dead.push_back(std::make_unique<Tunnel>(server.port(),
                                              fmt::format("dead-{}-{}.test", core, i), echoPort()));
    for (const std::string &name :
         {fmt::format("fast-{}.test", core), std::string("hosted.test")}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(Tunnel(server.port(), name, echoPort()).Echoed(500ms));
    }
    for (auto &tunnel : slow)
      EXPECT_TRUE(tunnel->Echoed(3s));
    const Clock::time_point waited = Clock::now();
    for (auto &tunnel : dead)
      EXPECT_TRUE(tunnel->Refused(5s));
    EXPECT_LT(Clock::now() - waited, 1500ms) << "dns_timeout of 1 s";
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("error connecting to: dead-{}-0.test:{} Timeout while contacting DNS servers",
                    core, echoPort()),
        1s))
        << server.process().Stdout();
  }
}

// The value of a sample of the server's metrics, read with curl; -1 when there is none.
double sample(const TempDir &dir, std::uint16_t metricsPort, const std::string &series) {
  return test::Sample(test::Scrape(metricsPort, dir.path()), series);
}

TEST_F(ResolverE2E, AnswersAreRememberedSharedInFlightAndForgottenWhenTheyExpire) {
  DnsServer dns("127.0.0.1", 53, rules);
  const std::uint16_t metricsPort = test::FreeServerPort();
  // Each I/O thread has a cache of its own: one thread, so that the queries can be counted. A
  // loaded machine answers late, and a try that c-ares gave up on would be asked again: the
  // generous dns_timeout keeps every name to one query of each record type.
  Server server(
      dir_,
      fmt::format(R"("dns_cache_max_ttl": 2, "dns_timeout": 30, "metrics": "127.0.0.1:{}")",
                  metricsPort),
      {"-core", "1"});

  // One name again and again: one query for each record type, while its answer lives.
  const Clock::time_point again = Clock::now();
  for (std::uint64_t i = 0; i < 20; ++i)
    ASSERT_TRUE(Tunnel(server.port(), "fast-again.test", echoPort(), i).Echoed(2s));
  const bool withinTtl = Clock::now() - again < 1900ms;
  if (withinTtl) {
    EXPECT_EQ(dns.Queries("fast-again.test"), 2u);
  }

  // The hosts file's names never reach the server.
  EXPECT_TRUE(Tunnel(server.port(), "hosted.test", echoPort()).Echoed(2s));
  EXPECT_EQ(dns.Queries("hosted.test"), 0u);

  // Many tunnels waiting for one slow name share its query.
  {
    std::vector<std::unique_ptr<Tunnel>> waiting;
    for (std::uint64_t i = 0; i < 10; ++i)
      waiting.push_back(std::make_unique<Tunnel>(server.port(), "shared.test", echoPort(), i));
    for (auto &tunnel : waiting)
      EXPECT_TRUE(tunnel->Echoed(3s));
    EXPECT_EQ(dns.Queries("shared.test"), 2u);
  }

  // A burst of distinct names: each asked once.
  {
    const std::size_t before = dns.Queries();
    std::vector<std::unique_ptr<Tunnel>> burst;
    for (int i = 0; i < 200; ++i)
      burst.push_back(
          std::make_unique<Tunnel>(server.port(), fmt::format("fast-{}.test", i), echoPort()));
    int echoed = 0;
    for (auto &tunnel : burst)
      echoed += tunnel->Echoed(5s) ? 1 : 0;
    EXPECT_EQ(echoed, 200);
    EXPECT_EQ(dns.Queries() - before, 400u);
  }

  // A short time to live and a name that does not exist: remembered, then asked again.
  const Clock::time_point first = Clock::now();
  EXPECT_TRUE(Tunnel(server.port(), "short.test", echoPort()).Echoed(2s));
  const Clock::time_point shortAnswered = Clock::now();
  EXPECT_TRUE(Tunnel(server.port(), "nx.test", echoPort()).Refused(2s));
  const Clock::time_point nxAnswered = Clock::now();
  EXPECT_TRUE(Tunnel(server.port(), "nx.test", echoPort()).Refused(2s));
  EXPECT_TRUE(Tunnel(server.port(), "short.test", echoPort()).Echoed(2s));
  if (Clock::now() - first < 900ms) {
    EXPECT_EQ(dns.Queries("short.test"), 2u);
    EXPECT_EQ(dns.Queries("nx.test"), 2u) << "remembered for dns_cache_max_ttl";
  }
  EXPECT_TRUE(server.process().WaitForStdout(
      fmt::format("error connecting to: nx.test:{} Domain name not found", echoPort()), 1s));
  // Each is remembered from its answer on: one second for the first, two for the second; once
  // that passed, each is asked again.
  std::this_thread::sleep_until(std::max(shortAnswered + 1100ms, nxAnswered + 2100ms));
  const std::size_t shortAsked = dns.Queries("short.test");
  const std::size_t nxAsked = dns.Queries("nx.test");
  EXPECT_TRUE(Tunnel(server.port(), "short.test", echoPort()).Echoed(2s));
  EXPECT_TRUE(Tunnel(server.port(), "nx.test", echoPort()).Refused(2s));
  EXPECT_EQ(dns.Queries("short.test"), shortAsked + 2);
  EXPECT_EQ(dns.Queries("nx.test"), nxAsked + 2);

  auto lookups = [&](const char *result) {
    return sample(dir_, metricsPort,
                  fmt::format("velkaro_dns_lookups_total{{result=\"{}\"}}", result));
  };
  if (withinTtl) {
    EXPECT_GE(lookups("hit"), 19);
  }
  EXPECT_GE(lookups("miss"), 1 + 1 + 10 + 200 + 2);
  EXPECT_GE(lookups("negative"), 3);
  EXPECT_EQ(lookups("error"), 0);
  EXPECT_EQ(lookups("timeout"), 0);
  EXPECT_GE(sample(dir_, metricsPort, "velkaro_connect_seconds_count"), 20 + 1 + 10 + 200 + 3);
  EXPECT_GE(sample(dir_, metricsPort, "velkaro_dns_lookup_seconds_count"), 1 + 1 + 10 + 200 + 2);
}

TEST_F(ResolverE2E, DnsServersReplaceResolvConfsAndDnsTimeoutBoundsEachName) {
  // Nothing answers at resolv.conf's server.
  DnsServer dns("127.0.0.1", 0, rules);
  Server server(dir_,
                fmt::format(R"("dns_servers": ["127.0.0.1:{}"], "dns_timeout": 1)", dns.port()));
  EXPECT_TRUE(Tunnel(server.port(), "fast.test", echoPort()).Echoed(2s));
  EXPECT_EQ(dns.Queries("fast.test"), 2u);
  const Clock::time_point asked = Clock::now();
  EXPECT_TRUE(Tunnel(server.port(), "dead.test", echoPort()).Refused(5s));
  EXPECT_GT(Clock::now() - asked, 800ms);
  EXPECT_LT(Clock::now() - asked, 1800ms);
}

TEST_F(ResolverE2E, AReloadReadsResolvConfAgain) {
  DnsServer dns("127.0.0.1", 53, rules);
  // Nothing answers at 127.0.0.2, so the names fail until resolv.conf names the test's server.
  ASSERT_TRUE(std::ofstream(dir_ / "resolv.conf", std::ios::trunc) << "nameserver 127.0.0.2\n");
  Server server(dir_, "");
  EXPECT_TRUE(Tunnel(server.port(), "fast.test", echoPort()).Refused(5s));
  ASSERT_TRUE(std::ofstream(dir_ / "resolv.conf", std::ios::trunc) << "nameserver 127.0.0.1\n");
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  ASSERT_TRUE(server.process().WaitForStdout("password updated\n", 5s));
  EXPECT_TRUE(Tunnel(server.port(), "fast.test", echoPort()).Echoed(2s));
  EXPECT_EQ(dns.Queries("fast.test"), 2u);
}

// Drops what is sent to address and port, as a host that never answers would.
bool dropSyns(const TempDir &dir, const std::string &family, const std::string &address,
              std::uint16_t port) {
  const std::string nft = velkaro::test::Which("nft");
  if (nft.empty())
    return false;
  std::ofstream(dir / "drop.nft", std::ios::trunc) << fmt::format(
      "table inet velkaro_test {{\n  chain out {{\n    type filter hook output priority 0;\n"
      "    {} daddr {} tcp dport {} drop\n  }}\n}}\n",
      family, address, port);
  Process run(nft, {"-f", (dir / "drop.nft").string()}, dir.path().string());
  std::optional<test::ExitStatus> status = run.WaitExit(10s);
  return status && status->exitCode == 0;
}

TEST_F(ResolverE2E, RacesPastAnAddressThatNeverAnswersWithinConnectTimeout) {
  DnsServer dns("127.0.0.1", 53, rules);
  if (!dropSyns(dir_, "ip", "127.0.0.1", echoPort()))
    GTEST_SKIP() << "nft cannot drop packets here";
  {
    Server server(dir_, R"("connect_timeout": 1, "prefer_ipv4": true)");
    // The first address, 127.0.0.1, never answers; the second, ::1, is tried 250 ms later.
    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(Tunnel(server.port(), "both.test", echoPort()).Echoed(1s));
    EXPECT_GE(Clock::now() - asked, 250ms);
    Tunnel nobody(server.port(), IPv4Header(127, 0, 0, 1, echoPort()));
    EXPECT_TRUE(nobody.Refused(5s));
    EXPECT_LT(Clock::now() - asked, 2500ms) << "connect_timeout of 1 s";
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("error connecting to: 127.0.0.1:{} i/o timeout\n", echoPort()), 1s))
        << server.process().Stdout();
  }
  {
    // With the working address forbidden, only the silent one is tried.
    Server server(dir_, R"("connect_timeout": 1, "forbidden_destinations": ["::1/128"])");
    EXPECT_TRUE(Tunnel(server.port(), "both.test", echoPort()).Refused(5s));
    EXPECT_TRUE(Tunnel(server.port(), "v6.test", echoPort()).Refused(5s));
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("error connecting to: both.test:{} i/o timeout\n", echoPort()), 1s))
        << server.process().Stdout();
    EXPECT_TRUE(server.process().WaitForStdout(
        fmt::format("error connecting to: v6.test:{} destination not allowed\n", echoPort()), 1s))
        << server.process().Stdout();
  }
}

} // namespace
} // namespace velkaro
