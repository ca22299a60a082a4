// Starts the built server and drives it as a client over loopback, with the project's own
// ciphers, against destinations run by the test.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/binaries.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "velkaro/addr.h"
#include "velkaro/encrypt.h"
#include "velkaro/idlesweep.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using velkaro::test::ByteVec;
using velkaro::test::ClosedPort;
using velkaro::test::concat;
using velkaro::test::Count;
using velkaro::test::DomainHeader;
using velkaro::test::EchoDestination;
using velkaro::test::IPv4Header;
using velkaro::test::IPv6LoopbackHeader;
using velkaro::test::LoopbackRequest;
using velkaro::test::PatternBytes;
using velkaro::test::Process;
using velkaro::test::TempDir;
using velkaro::test::TestSocket;
using velkaro::test::TunnelClient;

using Millis = std::chrono::milliseconds;

const std::string binary = test::ServerBinary();
const std::string password = "tunnel secret";

// The server binary on a free port, in a working directory without configuration file, with
// the clients and checks these tests use.
class Server : public test::RigServer {
public:
  explicit Server(const std::string &method, std::vector<std::string> extra = {},
                  std::optional<unsigned> openFileLimit = std::nullopt)
      : RigServer(method, password, extra, openFileLimit) {}

  std::string Stdout() { return process().Stdout(); }
  bool WaitFor(const std::string &text, Millis timeout = 10s) {
    return process().WaitForStdout(text, timeout);
  }
  std::unique_ptr<TunnelClient> Client(const std::string &host = "127.0.0.1") {
    auto client = std::make_unique<TunnelClient>(cipher());
    return client->Connect(port(), host) ? std::move(client) : nullptr;
  }
};

// Several MiB each way in pieces of random sizes, read back while they are still being sent.
void expectEchoedExactly(TunnelClient &client, std::size_t total, std::uint32_t seed) {
  const ByteVec data = PatternBytes(total, seed);
  std::mt19937 sizes(seed);
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const std::size_t n = std::min<std::size_t>(1 + sizes() % 20000, data.size() - sent);
      if (!client.Send(ConstBytes(data).subspan(sent, n)))
        return;
      sent += n;
    }
  });
  std::size_t received = 0;
  bool same = true;
  while (received < data.size() && same) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - received);
    std::optional<ByteVec> got = client.ReadExactly(n, 20s);
    if (!got)
      break;
    same = std::equal(got->begin(), got->end(), data.begin() + received);
    received += n;
  }
  client.socket().Close(); // ends a sender that still waits
  sender.join();
  EXPECT_EQ(received, data.size());
  EXPECT_TRUE(same) << "bytes differ before offset " << received;
}

class TunnelMethod : public ::testing::TestWithParam<std::string> {};

TEST_P(TunnelMethod, TunnelsByteExactBothWays) {
  EchoDestination echo;
  Server server(GetParam());
  std::unique_ptr<TunnelClient> client = server.Client();
  ASSERT_NE(client, nullptr);
  const ByteVec first = PatternBytes(3000, 1);
  ASSERT_TRUE(client->Send(LoopbackRequest(echo.port(), first)));
  ASSERT_EQ(client->ReadExactly(first.size(), 10s), first);
  expectEchoedExactly(*client, 3 << 20, 2);
  server.ExpectServing(echo.port());
}

// Each connection after the first gets the cipher contexts that one before it let go, keyed
// again with its own IVs: every byte must still come back as sent, both ways.
TEST_P(TunnelMethod, ConnectionsOneAfterAnotherKeepEveryByte) {
  EchoDestination echo;
  Server server(GetParam());
  for (std::uint32_t connection = 0; connection < 20; ++connection) {
    SCOPED_TRACE(connection);
    std::unique_ptr<TunnelClient> client = server.Client();
    ASSERT_NE(client, nullptr);
    const ByteVec first = PatternBytes(100 + connection * 37, connection);
    ASSERT_TRUE(client->Send(LoopbackRequest(echo.port(), first)));
    ASSERT_EQ(client->ReadExactly(first.size(), 10s), first);
    expectEchoedExactly(*client, 50000 + connection * 1111, connection);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, TunnelMethod,
                         ::testing::Values("aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "des-cfb",
                                           "bf-cfb", "cast5-cfb", "rc4", "rc4-md5", "chacha20",
                                           "salsa20", "table"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Tunnels that sit idle until their thread has parked them give back their cipher contexts
// while each stream stands inside a block; every byte after that must still come back as sent,
// both ways, for every method whose streams are parked.
TEST(TunnelParking, IdleTunnelsGoOnByteExactOnceParked) {
  EchoDestination echo;
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::unique_ptr<TunnelClient>> clients;
  for (const auto &[method, info] : cipherMethod) {
    if (info.evp == nullptr)
      continue;
    servers.push_back(std::make_unique<Server>(method));
    for (std::uint32_t tunnel = 0; tunnel < 2; ++tunnel) {
      SCOPED_TRACE(method);
      clients.push_back(servers.back()->Client());
      ASSERT_NE(clients.back(), nullptr);
      const ByteVec first = PatternBytes(13 + 6 * tunnel, tunnel);
      ASSERT_TRUE(clients.back()->Send(LoopbackRequest(echo.port(), first)));
      ASSERT_EQ(clients.back()->ReadExactly(first.size(), 10s), first);
    }
  }
  // A tunnel is parked by the first sweep a whole period after its last byte.
  std::this_thread::sleep_for(2 * IdleSweep::defaultPeriod + 300ms);
  for (std::uint32_t i = 0; i < clients.size(); ++i)
    expectEchoedExactly(*clients[i], 30000 + i * 777, i);
}

// rc4 and table put no IV on the wire either way, and every connection starts where the freshly
// keyed state starts: the answer comes back under the very keystream that encrypted the client's
// own first bytes.
TEST(TunnelWire, MethodsWithoutIVAnswerUnderTheClientsOwnKeystream) {
  EchoDestination echo;
  for (const std::string method : {"rc4", "table"}) {
    Server server(method);
    Result<std::shared_ptr<Cipher>> made = NewCipher(method, password);
    ASSERT_TRUE(made) << made.error().message();
    const ByteVec payload = PatternBytes(1000, 11);
    const ByteVec plain = LoopbackRequest(echo.port(), payload);
    ByteVec wire(plain.size());
    (*made)->Copy()->encrypt(wire, plain);
    ByteVec expected(payload.size());
    (*made)->Copy()->encrypt(expected, payload);

    TestSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port())) << method;
    ASSERT_TRUE(socket.SendAll(wire)) << method;
    ByteVec answer(expected.size());
    std::size_t received = 0;
    while (received < answer.size()) {
      std::optional<std::size_t> n = socket.Recv(Bytes(answer).subspan(received), 10s);
      if (!n || *n == 0)
        break;
      received += *n;
    }
    EXPECT_EQ(answer, expected) << method;
  }
}

// One debugging server for the cases that follow one another.
class TunnelE2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    echo_ = std::make_unique<EchoDestination>();
    server_ = std::make_unique<Server>("aes-256-cfb", std::vector<std::string>{"-d"});
  }
  static void TearDownTestSuite() {
    server_.reset();
    echo_.reset();
  }
  void TearDown() override { server_->ExpectServing(echo_->port()); }

  static inline std::unique_ptr<EchoDestination> echo_;
  static inline std::unique_ptr<Server> server_;
};

TEST_F(TunnelE2E, ReassemblesAHeaderSentOneBytePerSegment) {
  std::unique_ptr<TunnelClient> client = server_->Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendIV());
  const ByteVec header = DomainHeader("localhost", echo_->port());
  for (std::uint8_t b : header) {
    ASSERT_TRUE(client->Send(ByteVec{b}));
    std::this_thread::sleep_for(2ms); // lets each byte reach the server on its own
  }
  const ByteVec payload = PatternBytes(1000, 5);
  ASSERT_TRUE(client->Send(payload));
  EXPECT_EQ(client->ReadExactly(payload.size(), 10s), payload);
}

TEST_F(TunnelE2E, ForwardsPayloadThatCameWithTheHeader) {
  std::unique_ptr<TunnelClient> client = server_->Client();
  ASSERT_NE(client, nullptr);
  // More than the request buffer holds, so part is extra and part is left to the relay.
  const ByteVec payload = PatternBytes(3000, 6);
  ASSERT_TRUE(client->Send(LoopbackRequest(echo_->port(), payload)));
  EXPECT_EQ(client->ReadExactly(payload.size(), 10s), payload);
}

TEST_F(TunnelE2E, ReachesIPv4DomainAndIPv6Destinations) {
  const std::uint16_t port = echo_->port();
  struct Case {
    ByteVec header;
    std::string host;
    std::string client;
  };
  for (const Case &c :
       {Case{IPv4Header(127, 0, 0, 1, port), fmt::format("127.0.0.1:{}", port), "127.0.0.1"},
        Case{DomainHeader("localhost", port), fmt::format("localhost:{}", port), "127.0.0.1"},
        Case{IPv6LoopbackHeader(port), fmt::format("[::1]:{}", port), "::1"}}) {
    std::unique_ptr<TunnelClient> client = server_->Client(c.client);
    ASSERT_NE(client, nullptr) << c.host;
    const ByteVec payload = PatternBytes(20000, 7);
    ASSERT_TRUE(client->Send(concat(c.header, payload)));
    EXPECT_EQ(client->ReadExactly(payload.size(), 10s), payload) << c.host;
    EXPECT_TRUE(server_->WaitFor(fmt::format("connecting {}\n", c.host), 5s)) << c.host;
  }
}

TEST_F(TunnelE2E, WritesTheConnectionLinesOfTheDebugLog) {
  std::unique_ptr<TunnelClient> client = server_->Client();
  ASSERT_NE(client, nullptr);
  const std::string from = fmt::format("127.0.0.1:{}", client->socket().LocalPort());
  const std::string dest = fmt::format("127.0.0.1:{}", echo_->port());
  const ByteVec payload = PatternBytes(10, 8);
  ASSERT_TRUE(client->Send(LoopbackRequest(echo_->port(), payload)));
  ASSERT_EQ(client->ReadExactly(payload.size(), 10s), payload);
  client.reset();

  const std::vector<std::string> lines = {
      fmt::format("new client {}->127.0.0.1:{}\n", from, server_->port()),
      fmt::format("connecting {}\n", dest), fmt::format("piping {}<->{}\n", from, dest),
      fmt::format("closed pipe {}<->{}\n", from, dest)};
  ASSERT_TRUE(server_->WaitFor(lines.back()));
  const std::string out = server_->Stdout();
  std::size_t at = 0;
  for (const std::string &line : lines) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in\n" << out;
    EXPECT_TRUE(std::regex_match(out.substr(out.rfind('\n', at) + 1, 17),
                                 std::regex(R"(\[DEBUG\] \d\d:\d\d:\d\d )")))
        << line;
  }
}

TEST_F(TunnelE2E, ClosesWithoutAByteWhenTheDestinationRefuses) {
  const std::uint16_t closed = ClosedPort();
  std::unique_ptr<TunnelClient> client = server_->Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(LoopbackRequest(closed, PatternBytes(100, 9))));
  // Not even the server's IV.
  EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
  EXPECT_TRUE(server_->WaitFor(fmt::format("error connecting to: 127.0.0.1:{} ", closed)));
}

// Names that would reach another host than they say: cut at a NUL byte, a name that exists; an
// empty one, this machine's own loopback, where the echo destination listens.
TEST_F(TunnelE2E, FailsAsConnectErrorForNamesThatCannotBeDialled) {
  struct Case {
    const char *what;
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"NUL byte", std::string("localhost\0.example", 18), "error connecting to: localhost"},
      {"empty name", "", fmt::format("error connecting to: :{} ", echo_->port())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TunnelClient> client = server_->Client();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(concat(DomainHeader(c.name, echo_->port()), PatternBytes(10, 4))));
    EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
    EXPECT_TRUE(server_->WaitFor(c.line)) << server_->Stdout();
  }
}

TEST_F(TunnelE2E, LogsAClientThatClosesAtOnce) {
  for (const char *host : {"127.0.0.1", "::1"}) {
    TestSocket client;
    ASSERT_TRUE(client.Connect(host, server_->port()));
    const std::string self = velkaro::JoinHostPort(host, std::to_string(client.LocalPort()));
    const std::string local = velkaro::JoinHostPort(host, std::to_string(server_->port()));
    client.Close();
    // The IPv4 client of the dual-stack port is written as plain IPv4 on both sides.
    const std::string line = fmt::format("error getting request {} {} EOF\n", self, local);
    ASSERT_TRUE(server_->WaitFor(line)) << server_->Stdout();
    const std::string out = server_->Stdout();
    const std::size_t at = out.find(line);
    EXPECT_TRUE(std::regex_match(out.substr(out.rfind('\n', at) + 1, 20),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
  }
}

TEST_F(TunnelE2E, RejectsAnUnknownAddressType) {
  std::unique_ptr<TunnelClient> client = server_->Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(ByteVec{5, 0, 0, 0}));
  EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
  EXPECT_TRUE(server_->WaitFor("addr type 5 not supported\n"));
}

TEST(TunnelTimeout, EndsSilentConnectionsAfterTheReadTimeout) {
  EchoDestination echo;
  Server server("aes-256-cfb", {"-t", "1"});
  const auto start = std::chrono::steady_clock::now();

  TestSocket silent; // sends nothing at all
  ASSERT_TRUE(silent.Connect("127.0.0.1", server.port()));
  std::unique_ptr<TunnelClient> idle = server.Client(); // a tunnel in which nobody speaks
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(idle->Send(IPv4Header(127, 0, 0, 1, echo.port())));

  EXPECT_EQ(silent.WaitClosed(20s), std::optional<std::size_t>(0));
  EXPECT_EQ(idle->socket().WaitClosed(20s), std::optional<std::size_t>(0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(server.WaitFor(fmt::format("127.0.0.1:{} i/o timeout\n", server.port())));
  server.ExpectServing(echo.port());
}

// A destination for one connection, served by a function on a thread of its own; it waits at
// most 10 s for the connection, and every send and receive of it gives up after 10 s.
class OneConnectionDestination {
public:
  explicit OneConnectionDestination(std::function<void(asio::ip::tcp::socket &)> serve)
      : thread_([this, serve = std::move(serve)] {
          pollfd p{acceptor_.native_handle(), POLLIN, 0};
          if (::poll(&p, 1, 10000) != 1)
            return;
          asio::error_code ec;
          asio::ip::tcp::socket socket = acceptor_.accept(ec);
          if (ec)
            return;
          const timeval bound{10, 0};
          ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
          ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          serve(socket);
        }) {}
  ~OneConnectionDestination() { Join(); }

  std::uint16_t port() const { return port_; }
  void Join() {
    if (thread_.joinable())
      thread_.join();
  }

  // Everything the peer sends until its stream ends.
  static ByteVec ReadToEnd(asio::ip::tcp::socket &socket) {
    ByteVec all;
    std::vector<std::uint8_t> b(65536);
    for (;;) {
      asio::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(b), ec);
      all.insert(all.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec)
        return all;
    }
  }

private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

// A client that shuts down its write side after the request still gets the answer, however
// late it comes, and then the end of the stream.
TEST(TunnelHalfClose, ClientThatShutsDownAfterItsRequestGetsTheAnswer) {
  const ByteVec request = PatternBytes(1000, 21);
  const ByteVec answer = PatternBytes(50000, 22);
  ByteVec received;
  OneConnectionDestination destination([&](asio::ip::tcp::socket &socket) {
    received = OneConnectionDestination::ReadToEnd(socket);
    std::this_thread::sleep_for(200ms);
    asio::error_code ec;
    asio::write(socket, asio::buffer(answer), ec);
  });
  Server server("aes-256-cfb");
  std::unique_ptr<TunnelClient> client = server.Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(LoopbackRequest(destination.port(), request)));
  client->socket().ShutdownWrite();
  EXPECT_EQ(client->ReadExactly(answer.size(), 10s), answer);
  EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
  destination.Join();
  EXPECT_EQ(received, request);
}

// A destination that answers and shuts down its write side still receives all the client sends
// afterwards.
TEST(TunnelHalfClose, DestinationThatShutsDownStillReceives) {
  const ByteVec answer = PatternBytes(3000, 23);
  const ByteVec upload = PatternBytes(1 << 20, 24);
  ByteVec received;
  OneConnectionDestination destination([&](asio::ip::tcp::socket &socket) {
    asio::error_code ec;
    asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    received = OneConnectionDestination::ReadToEnd(socket);
  });
  Server server("chacha20");
  std::unique_ptr<TunnelClient> client = server.Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(IPv4Header(127, 0, 0, 1, destination.port())));
  EXPECT_EQ(client->ReadExactly(answer.size(), 10s), answer);
  EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
  ASSERT_TRUE(client->Send(upload));
  client->socket().ShutdownWrite();
  destination.Join();
  EXPECT_EQ(received.size(), upload.size());
  EXPECT_TRUE(received == upload);
}

// The read time-out ends a tunnel after that long with no byte either way: a download from a
// client that sends nothing after its request runs on past it.
TEST(TunnelTimeout, SparesADownloadFromASilentClient) {
  const ByteVec download = PatternBytes(2500, 25);
  OneConnectionDestination destination([&](asio::ip::tcp::socket &socket) {
    for (std::size_t at = 0; at < download.size(); at += 100) { // 2.5 s in all
      asio::error_code ec;
      asio::write(socket, asio::buffer(&download[at], 100), ec);
      std::this_thread::sleep_for(100ms);
    }
  });
  Server server("aes-256-cfb", {"-t", "1"});
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<TunnelClient> client = server.Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(IPv4Header(127, 0, 0, 1, destination.port())));
  EXPECT_EQ(client->ReadExactly(download.size(), 10s), download);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
  EXPECT_EQ(client->socket().WaitClosed(10s), std::optional<std::size_t>(0));
}

// Many connections at once on several I/O threads: the count is exact, its line comes once.
TEST(TunnelLoad, CountsSimultaneousConnectionsOnSeveralThreads) {
  EchoDestination echo;
  Server server("chacha20", {"-core", "4"});
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<TunnelClient>> clients;
    for (int i = 0; i < 150; ++i) {
      std::unique_ptr<TunnelClient> client = server.Client(i % 2 ? "127.0.0.1" : "::1");
      ASSERT_NE(client, nullptr) << i;
      ASSERT_TRUE(client->Send(IPv4Header(127, 0, 0, 1, echo.port())));
      clients.push_back(std::move(client));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const ByteVec payload = PatternBytes(100 + i, static_cast<std::uint32_t>(i));
      ASSERT_TRUE(clients[i]->Send(payload));
      ASSERT_EQ(clients[i]->ReadExactly(payload.size(), 10s), payload) << i;
    }
    // All 150 are counted at once; the first round reaches 100, the second climbs back to 150
    // through 100 again and writes nothing.
    ASSERT_TRUE(server.WaitFor("Number of client connections reaches 100\n"));
    // The round's tunnels end before the next round's come, or the count would pass 200.
    for (std::unique_ptr<TunnelClient> &client : clients) {
      client->socket().ShutdownWrite();
      ASSERT_TRUE(client->socket().WaitClosed(10s));
    }
  }
  server.ExpectServing(echo.port());
  EXPECT_EQ(Count(server.Stdout(), "Number of client connections reaches"), 1u) << server.Stdout();
  EXPECT_EQ(Count(server.Stdout(), "[DEBUG]"), 0u) << "debug lines without -d";
}

// How often each thread of a process has gone to sleep. A thread waiting on its event loop
// sleeps on, so the count of one that has handled something has risen.
std::map<std::string, long> sleepsPerThread(pid_t pid) {
  std::map<std::string, long> sleeps;
  for (const auto &task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream status(task.path() / "status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field))
        sleeps[task.path().filename()] = std::stol(line.substr(field.size()));
  }
  return sleeps;
}

TEST(TunnelLoad, SpreadsConnectionsThatComeOneAtATimeOverEveryThread) {
  constexpr int core = 4;
  EchoDestination echo;
  Server server("chacha20", {"-core", std::to_string(core)});
  const pid_t pid = server.process().pid();
  // An I/O thread also wakes once when its first socket is made; after a few tunnels every
  // thread has had that, and the counts stay put.
  for (int i = 0; i < 2 * core; ++i)
    server.ExpectServing(echo.port());
  std::map<std::string, long> before = sleepsPerThread(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    std::map<std::string, long> now = sleepsPerThread(pid);
    if (now == before)
      break;
    before = std::move(now);
  }

  // Each tunnel is done before the next connects, so the backlog never holds two.
  for (int i = 0; i < 2 * core; ++i)
    server.ExpectServing(echo.port());

  const std::map<std::string, long> after = sleepsPerThread(pid);
  int woken = 0;
  for (const auto &[thread, sleeps] : after)
    woken += before.contains(thread) && sleeps > before.at(thread);
  // The main thread and the signal thread sleep on; the I/O threads all served.
  EXPECT_GE(woken, core);
}

// A port that cannot be listened on ends the whole process, whatever else already serves.
TEST(TunnelListen, EndsTheProcessWhenAPortCannotBeListenedOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string takenPort = std::to_string(taken.local_endpoint().port());
  const std::string freePort = std::to_string(velkaro::test::FreeServerPort());

  const TempDir dir("velkaro-listen");
  struct Case {
    std::string portMap;
    std::string line;
  };
  for (const Case &c :
       {Case{fmt::format(R"({{"{}": "a", "{}": "b"}})", freePort, takenPort),
             fmt::format("error listening port {}: Address already in use\n", takenPort)},
        Case{R"({"http": "a"})", "error listening port http: "},
        Case{R"({"70000": "a"})", "error listening port 70000: "}}) {
    std::ofstream(dir / "config.json") << R"({"port_password": )" << c.portMap << "}";
    Process server(binary, {}, dir.path().string());
    std::optional<velkaro::test::ExitStatus> status = server.WaitExit(10s);
    ASSERT_TRUE(status) << c.portMap;
    EXPECT_EQ(status->exitCode, 1) << c.portMap;
    EXPECT_NE(server.Stdout().find(c.line), std::string::npos) << server.Stdout();
  }
}

} // namespace
} // namespace velkaro
