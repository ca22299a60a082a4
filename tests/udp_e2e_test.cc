// Starts the built server with datagrams on its ports and relays them over loopback to a UDP
// echo and to dnsmasq, checking every payload, the associations and what the server drops.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/destination.h"
#include "support/dnsmasq.h"
#include "support/process.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "support/tool.h"
#include "support/udp.h"
#include "velkaro/addr.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using nlohmann::json;
using velkaro::test::ByteVec;
using velkaro::test::concat;
using velkaro::test::DatagramClient;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::Received;
using velkaro::test::ServerStart;
using velkaro::test::SocksUdpClient;
using velkaro::test::TempDir;
using velkaro::test::TestUdpSocket;
using velkaro::test::UdpEcho;

const std::string password = "datagram secret";
// How long a datagram that must not come is waited for.
constexpr auto silence = 300ms;

udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The server with a configuration file whose ports are named A and B: "port_password" maps
// the letters, which are replaced by free ports, to passwords.
class UdpServer {
public:
  explicit UdpServer(json settings, std::vector<std::string> args = {}) {
    process_ = test::StartServer(dir_.path(), [&] {
      ports_ = {{"A", test::FreeServerPort()}, {"B", test::FreeServerPort()}};
      metricsPort_ = test::FreeServerPort();
      Write(settings);
      std::vector<std::string> all = {"-c", "config.json"};
      all.insert(all.end(), args.begin(), args.end());
      ServerStart start{all, {"metrics listening"}};
      for (const auto &[letter, pass] : settings["port_password"].items())
        start.readyLines.push_back(ListeningLine(letter, settings));
      return start;
    });
  }

  std::uint16_t port(const std::string &letter = "A") const { return ports_.at(letter); }
  udp::endpoint endpoint(const std::string &letter = "A") const { return loopback(port(letter)); }
  Process &process() { return *process_; }

  std::string ListeningLine(const std::string &letter, const json &settings) const {
    const bool udp = settings.value("mode", "tcp_only") != "tcp_only";
    return fmt::format("server listening {}port {} ...", udp ? "udp " : "", port(letter));
  }

  void Write(json settings) {
    json portPassword = json::object();
    for (const auto &[letter, pass] : settings["port_password"].items())
      portPassword[std::to_string(port(letter))] = pass;
    settings["port_password"] = portPassword;
    settings["metrics"] = fmt::format("127.0.0.1:{}", metricsPort_);
    if (!settings.contains("method"))
      settings["method"] = "aes-256-cfb";
    const std::filesystem::path next = dir_ / "config.json.next";
    std::ofstream(next, std::ios::trunc) << settings.dump();
    std::filesystem::rename(next, dir_ / "config.json");
  }

  // Rewrites the file and reloads; true once the reload has ended.
  bool Reload(const json &settings) {
    Write(settings);
    const std::size_t before = test::Count(process_->Stdout(), "password updated\n");
    process_->Signal(SIGHUP);
    for (int i = 0; i < 400; ++i) {
      if (test::Count(process_->Stdout(), "password updated\n") > before)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A sample of the scrape, 0 when absent.
  double Sample(const std::string &name, const std::string &labels = "") {
    const std::string key = fmt::format("{}{{port=\"{}\"{}}}", name, port(), labels);
    test::ToolRun curl = test::RunTool("/usr/bin/curl",
                                       {"-sS", "--fail", "--max-time", "10",
                                        fmt::format("http://127.0.0.1:{}/metrics", metricsPort_)},
                                       dir_.path());
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    const std::map<std::string, double> samples = test::Samples(curl.out);
    const auto found = samples.find(key);
    return found == samples.end() ? 0 : found->second;
  }
  double Dropped(const std::string &reason) {
    return Sample("velkaro_udp_dropped_total", fmt::format(",reason=\"{}\"", reason));
  }
  // Scrapes until the sample reads value, for at most bound.
  bool AwaitSample(const std::string &name, double value, std::chrono::milliseconds bound = 5s,
                   const std::string &labels = "") {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (Sample(name, labels) != value) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

private:
  TempDir dir_{"velkaro-udp"};
  std::map<std::string, std::uint16_t> ports_;
  std::uint16_t metricsPort_ = 0;
  std::unique_ptr<Process> process_;
};

json udpSettings(json more = json::object()) {
  json settings = {{"mode", "tcp_and_udp"}, {"port_password", {{"A", password}}}};
  settings.update(more);
  return settings;
}

// Sends payload to the echo through the server and expects it back from the echo.
::testing::AssertionResult echoes(DatagramClient &client, const UdpEcho &echo,
                                  const ByteVec &payload) {
  client.Send(DatagramClient::AddressOf(echo.endpoint()), payload);
  std::optional<Received> back = client.Receive(5s);
  if (!back)
    return ::testing::AssertionFailure() << "no reply to " << payload.size() << " bytes";
  if (back->from != echo.endpoint())
    return ::testing::AssertionFailure() << "reply from " << back->from;
  if (back->bytes != payload)
    return ::testing::AssertionFailure() << "reply of " << back->bytes.size() << " bytes differs";
  return ::testing::AssertionSuccess();
}

// A server whose port A serves method. Start-up reads "table" as the default method, as it always
// has; a reload keeps it, so that port opens with a reload.
std::unique_ptr<UdpServer> serverFor(const std::string &method) {
  if (method != "table")
    return std::make_unique<UdpServer>(udpSettings({{"method", method}}));
  auto server = std::make_unique<UdpServer>(udpSettings({{"port_password", {{"B", password}}}}));
  EXPECT_TRUE(server->Reload(
      udpSettings({{"method", method}, {"port_password", {{"A", password}, {"B", password}}}})));
  return server;
}

// Every method, datagrams of sizes from 1 to 1400 bytes: 1000 per method, 200 on a sanitized
// server, where a round trip costs some ten times as much. Eight are in flight at a time.
TEST(UdpRelayTest, EchoesEveryMethodBothWays) {
  UdpEcho echo;
  const std::size_t count = test::BinariesSanitized() ? 200 : 1000;
  constexpr std::size_t window = 8;
  for (const char *method : {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "des-cfb", "bf-cfb",
                             "cast5-cfb", "rc4", "rc4-md5", "chacha20", "salsa20", "table"}) {
    SCOPED_TRACE(method);
    std::unique_ptr<UdpServer> started = serverFor(method);
    UdpServer &server = *started;
    DatagramClient client(method, password, server.endpoint());
    const ByteVec to = DatagramClient::AddressOf(echo.endpoint());
    auto payload = [](std::size_t i) { return PatternBytes(1 + (i * 7919) % 1400, i); };
    std::size_t received = 0;
    for (std::size_t sent = 0; sent < count || received < count;) {
      if (sent < count && sent - received < window) {
        client.Send(to, payload(sent++));
        continue;
      }
      std::optional<Received> back = client.Receive(5s);
      ASSERT_TRUE(back) << "datagram " << received << " lost";
      ASSERT_EQ(back->from, echo.endpoint());
      ASSERT_EQ(back->bytes, payload(received)) << "datagram " << received;
      ++received;
    }
    EXPECT_EQ(server.Sample("velkaro_udp_datagrams_total", ",direction=\"up\""), count);
    EXPECT_EQ(server.Sample("velkaro_udp_datagrams_total", ",direction=\"down\""), count);
  }
}

// Bursts of datagrams of one size, sent all at once, so that the server takes them in long runs
// both ways: each comes back whole and in its place.
TEST(UdpRelayTest, EchoesBurstsOfOneSize) {
  UdpEcho echo;
  UdpServer server(udpSettings({{"method", "chacha20"}}));
  DatagramClient client("chacha20", password, server.endpoint());
  const ByteVec to = DatagramClient::AddressOf(echo.endpoint());
  constexpr std::size_t burst = 32;
  std::size_t total = 0;
  for (const std::size_t size : {1200, 64, 1}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 10; ++round) {
      std::vector<ByteVec> sent;
      for (std::size_t i = 0; i < burst; ++i) {
        // The last of every other burst is shorter, as a run's last may be.
        const bool shorter = i == burst - 1 && round % 2 == 1 && size > 1;
        sent.push_back(PatternBytes(shorter ? size / 2 : size, total + i));
        client.Send(to, sent.back());
      }
      for (std::size_t i = 0; i < burst; ++i) {
        std::optional<Received> back = client.Receive(5s);
        ASSERT_TRUE(back) << "datagram " << i << " of round " << round << " lost";
        ASSERT_EQ(back->bytes, sent[i]) << "datagram " << i << " of round " << round;
      }
      total += burst;
    }
  }
  EXPECT_EQ(server.Sample("velkaro_udp_datagrams_total", ",direction=\"up\""), total);
  EXPECT_EQ(server.Sample("velkaro_udp_datagrams_total", ",direction=\"down\""), total);
}

// Without restriction any source may answer an association (full cone), and its reply names
// it; restricted, only a destination the client has sent to.
TEST(UdpRelayTest, RepliesFromASecondSourceNameItUnlessRestricted) {
  UdpEcho echo;
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted);
    UdpServer server(udpSettings({{"udp_restrict_replies", restricted}}));
    DatagramClient client("aes-256-cfb", password, server.endpoint());
    ASSERT_TRUE(echoes(client, echo, PatternBytes(100)));

    TestUdpSocket other("127.0.0.2");
    const ByteVec unasked = PatternBytes(50, 7);
    ASSERT_TRUE(other.SendTo(unasked, echo.lastSender()));
    std::optional<Received> reply = client.Receive(restricted ? silence : 5s);
    if (restricted) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->from, other.LocalAddr());
      EXPECT_EQ(reply->bytes, unasked);
    }
    EXPECT_TRUE(echoes(client, echo, PatternBytes(10)));
  }
}

// Names resolve on the server's resolver, here asking dnsmasq alone; one that does not resolve is
// dropped and counted.
TEST(UdpRelayTest, ResolvesANameDestination) {
  UdpEcho echo;
  test::Dnsmasq dns;
  UdpServer server(udpSettings(
      {{"method", "chacha20"}, {"dns_servers", {AddrText(dns.endpoint())}}, {"dns_timeout", 1}}));
  DatagramClient client("chacha20", password, server.endpoint());
  for (int twice = 0; twice < 2; ++twice) {
    client.Send(DatagramClient::AddressOf("loopback.velkaro.test", echo.port()), PatternBytes(300));
    std::optional<Received> back = client.Receive(5s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, echo.endpoint());
    EXPECT_EQ(back->bytes, PatternBytes(300));
  }
  client.Send(DatagramClient::AddressOf("nowhere.velkaro.test", echo.port()), PatternBytes(3));
  EXPECT_FALSE(client.Receive(silence));
  EXPECT_TRUE(server.AwaitSample("velkaro_udp_dropped_total", 1, 5s, ",reason=\"resolve\""));
}

TEST(UdpRelayTest, IdleAssociationEndsAfterUdpTimeout) {
  UdpEcho echo;
  UdpServer server(udpSettings({{"udp_timeout", 1}}));
  DatagramClient client("aes-256-cfb", password, server.endpoint());
  ASSERT_TRUE(echoes(client, echo, PatternBytes(20)));
  const udp::endpoint first = echo.lastSender();
  EXPECT_EQ(server.Sample("velkaro_udp_associations"), 1);
  EXPECT_TRUE(server.AwaitSample("velkaro_udp_associations", 0));
  ASSERT_TRUE(echoes(client, echo, PatternBytes(20)));
  EXPECT_NE(echo.lastSender(), first) << "the association's socket outlived it";
  EXPECT_EQ(server.Sample("velkaro_udp_associations"), 1);
}

// One I/O thread: the cap is then the thread's whole share.
TEST(UdpRelayTest, CapEndsTheAssociationIdleLongest) {
  UdpEcho echo;
  UdpServer server(udpSettings({{"udp_max_associations", 2}}), {"-core", "1"});
  DatagramClient a("aes-256-cfb", password, server.endpoint());
  DatagramClient b("aes-256-cfb", password, server.endpoint());
  DatagramClient c("aes-256-cfb", password, server.endpoint());
  ASSERT_TRUE(echoes(a, echo, PatternBytes(10)));
  const udp::endpoint aSocket = echo.lastSender();
  ASSERT_TRUE(echoes(b, echo, PatternBytes(10)));
  const udp::endpoint bSocket = echo.lastSender();
  ASSERT_TRUE(echoes(b, echo, PatternBytes(10)));
  ASSERT_TRUE(echoes(c, echo, PatternBytes(10)));
  EXPECT_EQ(server.Sample("velkaro_udp_associations"), 2);
  EXPECT_EQ(server.Dropped("evicted"), 1);
  ASSERT_TRUE(echoes(b, echo, PatternBytes(10)));
  EXPECT_EQ(echo.lastSender(), bSocket) << "b was not the idlest, yet it lost its association";
  ASSERT_TRUE(echoes(a, echo, PatternBytes(10)));
  EXPECT_NE(echo.lastSender(), aSocket);
}

TEST(UdpRelayTest, DropsAndCountsWhatItMustNotRelay) {
  UdpEcho echo;
  UdpServer server(udpSettings({{"forbidden_destinations", {"127.0.0.2/32"}}}));
  DatagramClient client("aes-256-cfb", password, server.endpoint());

  const ByteVec sent = client.Send(DatagramClient::AddressOf(echo.endpoint()), PatternBytes(40));
  ASSERT_TRUE(client.Receive(5s));
  client.SendRaw(sent);
  EXPECT_FALSE(client.Receive(silence)) << "a replayed datagram was relayed";
  EXPECT_EQ(server.Dropped("repeated_iv"), 1);

  client.Send(DatagramClient::AddressOf({asio::ip::make_address("127.0.0.2"), echo.port()}),
              PatternBytes(40));
  EXPECT_FALSE(client.Receive(silence));
  EXPECT_EQ(server.Dropped("forbidden"), 1);

  client.SendRaw(PatternBytes(10)); // shorter than the IV
  client.Send({}, {});              // no address part at all
  client.Send(ByteVec{9, 1, 2}, PatternBytes(20));
  EXPECT_FALSE(client.Receive(silence));
  EXPECT_EQ(server.Dropped("short"), 2);
  EXPECT_EQ(server.Dropped("addr_type"), 1);
  EXPECT_EQ(server.Sample("velkaro_udp_datagrams_total", ",direction=\"up\""), 1);
  EXPECT_TRUE(echoes(client, echo, PatternBytes(5)));
}

TEST(UdpRelayTest, FollowsAReload) {
  UdpEcho echo;
  UdpServer server(udpSettings());
  DatagramClient first("aes-256-cfb", password, server.endpoint("A"));
  ASSERT_TRUE(echoes(first, echo, PatternBytes(30)));

  // A's password changes and B opens.
  ASSERT_TRUE(server.Reload(udpSettings({{"port_password", {{"A", "changed"}, {"B", password}}}})));
  DatagramClient old("aes-256-cfb", password, server.endpoint("A"));
  old.Send(DatagramClient::AddressOf(echo.endpoint()), PatternBytes(30));
  EXPECT_FALSE(old.Receive(silence)) << "the old password still opens datagrams";
  DatagramClient changed("aes-256-cfb", "changed", server.endpoint("A"));
  EXPECT_TRUE(echoes(changed, echo, PatternBytes(30)));
  DatagramClient added("aes-256-cfb", password, server.endpoint("B"));
  EXPECT_TRUE(echoes(added, echo, PatternBytes(30)));

  // A goes: nothing is bound there any more.
  ASSERT_TRUE(server.Reload(udpSettings({{"port_password", {{"B", password}}}})));
  asio::io_context io;
  udp::socket probe(io);
  probe.open(udp::v6());
  probe.set_option(asio::ip::v6_only(false));
  asio::error_code ec;
  probe.bind({udp::v6(), server.port("A")}, ec);
  EXPECT_FALSE(ec) << "port A still bound: " << ec.message();
  EXPECT_TRUE(echoes(added, echo, PatternBytes(30)));
}

TEST(UdpRelayTest, UnsetModeBindsNoUdp) {
  json settings = {{"port_password", {{"A", password}}}};
  UdpServer server(settings);
  asio::io_context io;
  udp::socket probe(io);
  probe.open(udp::v6());
  probe.set_option(asio::ip::v6_only(false));
  asio::error_code ec;
  probe.bind({udp::v6(), server.port()}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// velkaro-client in front of a server with datagrams, both with the same method and password.
class BothEnds {
public:
  explicit BothEnds(json clientSettings = json::object(), const std::string &method = "chacha20")
      : server_(udpSettings({{"method", method}})) {
    clientSettings.update({{"server", "127.0.0.1"},
                           {"server_port", server_.port()},
                           {"password", password},
                           {"method", method}});
    std::ofstream(dir_ / "client.json") << clientSettings.dump();
    client_ = test::StartClient(dir_.path(), [&] {
      socksPort_ = test::FreeServerPort();
      return ServerStart{{"-c", "client.json", "-l", std::to_string(socksPort_)},
                         {"starting local socks5 server at"}};
    });
  }

  std::uint16_t socksPort() const { return socksPort_; }
  UdpServer &server() { return server_; }

private:
  TempDir dir_{"velkaro-client"};
  UdpServer server_;
  std::uint16_t socksPort_ = 0;
  std::unique_ptr<Process> client_;
};

// A query for velkaro.test's A record with recursion desired.
ByteVec dnsQuery(std::uint16_t id) {
  ByteVec query = {static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   1,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0};
  for (const std::string label : {"velkaro", "test"}) {
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  return concat(query, ByteVec{0, 0, 1, 0, 1});
}

TEST(ClientUdpAssociateTest, AnswersADnsQueryAsDnsmasqDoes) {
  test::Dnsmasq dns;
  BothEnds ends;
  TestUdpSocket direct;
  ASSERT_TRUE(direct.SendTo(dnsQuery(0x5eed), dns.endpoint()));
  std::optional<Received> expected = direct.Receive(5s);
  ASSERT_TRUE(expected);

  SocksUdpClient app(ends.socksPort());
  ASSERT_TRUE(app.Send(DatagramClient::AddressOf(dns.endpoint()), dnsQuery(0x5eed)));
  std::optional<Received> answer = app.Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->from, dns.endpoint());
  EXPECT_EQ(answer->bytes, expected->bytes);
  EXPECT_NE(std::search(answer->bytes.begin(), answer->bytes.end(), std::begin({192, 0, 2, 8}),
                        std::end({192, 0, 2, 8})),
            answer->bytes.end());
}

// Payloads of several sizes both ways, each reply behind RSV 0, FRAG 0 and its source; what
// RFC 1928 has the client drop is dropped: a fragment, and a datagram from another port than the
// request named.
TEST(ClientUdpAssociateTest, RelaysBothWaysAndDropsWhatTheRfcDrops) {
  UdpEcho echo;
  BothEnds ends;
  TestUdpSocket from;
  SocksUdpClient app(ends.socksPort(), {asio::ip::make_address("127.0.0.1"), 0});
  const ByteVec to = DatagramClient::AddressOf(echo.endpoint());
  for (std::size_t size : {1u, 64u, 512u, 1200u, 1400u, 8000u}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(app.Send(to, PatternBytes(size, size)));
    std::optional<Received> back = app.Receive(5s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, echo.endpoint());
    EXPECT_EQ(back->bytes, PatternBytes(size, size));
  }
  ASSERT_TRUE(app.Send(to, PatternBytes(10), 1));
  EXPECT_FALSE(app.Receive(silence)) << "a fragment was relayed";

  SocksUdpClient pinned(ends.socksPort(), app.socket().LocalAddr());
  ASSERT_TRUE(
      pinned.socket().SendTo(concat(ByteVec{0, 0, 0}, to, PatternBytes(10)), pinned.relay()));
  EXPECT_FALSE(pinned.socket().Receive(silence)) << "a datagram from another port was relayed";
  ASSERT_TRUE(app.socket().SendTo(concat(ByteVec{0, 0, 0}, to, PatternBytes(10)), pinned.relay()));
  EXPECT_TRUE(app.Receive(5s)) << "the port the request named was refused";
}

// The association ends with its control connection, and after udp_timeout without a datagram:
// the client closes the control connection then, and its UDP port is free again.
TEST(ClientUdpAssociateTest, EndsWithItsControlConnectionAndWhenIdle) {
  UdpEcho echo;
  BothEnds ends(json{{"udp_timeout", 1}});
  auto freed = [](const udp::endpoint &relay) {
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      udp::socket probe(io, relay.protocol());
      asio::error_code ec;
      probe.bind(relay, ec);
      if (!ec)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  {
    SocksUdpClient app(ends.socksPort());
    ASSERT_TRUE(app.Send(DatagramClient::AddressOf(echo.endpoint()), PatternBytes(5)));
    ASSERT_TRUE(app.Receive(5s));
    app.control().Close();
    EXPECT_TRUE(freed(app.relay()));
  }
  SocksUdpClient idle(ends.socksPort());
  EXPECT_TRUE(idle.control().WaitClosed(5s)) << "an idle association outlived udp_timeout";
  EXPECT_TRUE(freed(idle.relay()));
}

} // namespace
} // namespace velkaro
