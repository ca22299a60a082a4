// Clients and destinations that misbehave, against the real binary: the server keeps serving
// and gives back the descriptors and memory they held.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/accept.h"
#include "support/binaries.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/rig.h"
#include "support/server.h"
#include "support/socketpair.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::AsyncClient;
using test::ByteVec;
using test::Count;
using test::EchoDestination;
using test::Pattern;
using test::RigServer;
using test::Usage;

const std::string password = "fault secret";

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Holds every task that arrives until the last of n has, then lets them all on; the moment at
// which all of them are in their fault.
class Gate {
public:
  Gate(asio::io_context &io, std::size_t n, std::function<void()> onOpen)
      : timer_(io, asio::steady_timer::time_point::max()), n_(n), onOpen_(std::move(onOpen)) {}

  asio::awaitable<void> Arrive() {
    if (++arrived_ == n_) {
      onOpen_();
      timer_.cancel();
      co_return;
    }
    asio::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

private:
  asio::steady_timer timer_;
  std::size_t n_;
  std::size_t arrived_ = 0;
  std::function<void()> onOpen_;
};

// A moment that tasks wait for: Wait returns at once after Open, and Open ends every wait.
class Latch {
public:
  explicit Latch(asio::io_context &io) : timer_(io, asio::steady_timer::time_point::max()) {}
  void Open() {
    open_ = true;
    timer_.cancel();
  }
  bool IsOpen() const { return open_; }
  asio::awaitable<void> Wait() {
    asio::error_code ignored;
    if (!open_)
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// A destination on 127.0.0.1 that runs handler for every connection it accepts.
class Destination {
public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  Destination(asio::io_context &io, Handler handler, int receiveBuffer = 0)
      : acceptor_(io), handler_(std::move(handler)) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    // Accepted sockets inherit it, so that a destination that does not read fills up soon.
    if (receiveBuffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    test::ServeEach(acceptor_, [this](tcp::socket socket) { return handler_(std::move(socket)); });
  }
  ~Destination() {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  tcp::acceptor acceptor_;
  Handler handler_;
};

asio::awaitable<void> echo(tcp::socket socket) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0)
      co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
  }
}

// Reads and drops everything until the stream ends.
asio::awaitable<void> drain(tcp::socket &socket) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    asio::error_code ec;
    co_await socket.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
  }
}

// Sends up to total bytes of pattern in 16 KiB pieces; stops at the first failed write.
asio::awaitable<void> push(AsyncClient &client, std::size_t total, std::uint64_t seed) {
  Pattern pattern(seed);
  ByteVec piece(16384);
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    pattern.Fill(piece);
    if (co_await client.Send(piece))
      co_return;
  }
}

// One server per test with a two-second time-out, its figures taken once a first tunnel has
// made the port's cipher.
class FaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::RaiseOpenFileLimit(4096);
    server_ = std::make_unique<RigServer>("aes-256-cfb", password,
                                          std::vector<std::string>{"-t", timeout_});
    before_ = server_->WarmUp(echo_.port());
  }

  // Runs the tasks to their end, then checks that the server is back where it was.
  void ExpectRecovered(const std::string &fault, std::size_t load, std::chrono::seconds bound) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tasks_.Run(bound)) << fault << ": clients still running after the bound";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const Usage after = server_->SettleTo(before_.fds, 15s);
    std::printf("fault %s: %zu at once, %lld ms; server fds %zu/%zu/%zu, RSS KiB %zu/%zu/%zu "
                "(before/during/after)\n",
                fault.c_str(), load, static_cast<long long>(took.count()), before_.fds, during_.fds,
                after.fds, before_.rssKiB, during_.rssKiB, after.rssKiB);
    ASSERT_TRUE(server_->Running()) << server_->process().Stdout() << server_->process().Stderr();
    EXPECT_GT(during_.fds, before_.fds) << fault << ": the fault never reached the server";
    EXPECT_LE(after.fds, before_.fds) << fault;
    if (!test::BinariesSanitized()) {
      EXPECT_LE(after.rssKiB, before_.rssKiB + rssMarginKiB) << fault;
    }
    server_->ExpectServing(echo_.port());
  }

  std::function<void()> sampleDuring() {
    return [this] { during_ = server_->usage(); };
  }
  // How often text has appeared in the server's output once it has appeared n times, or when
  // the bound has passed: the lines may still be on their way from the server.
  std::size_t CountInStdout(const std::string &text, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = Count(server_->process().Stdout(), text);
    while (seen < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      seen = Count(server_->process().Stdout(), text);
    }
    return seen;
  }

  // What a few hundred short-lived tunnels may leave in the allocator and the buffer pool.
  static constexpr std::size_t rssMarginKiB = 8192;

  // Short, for the faults that only the time-out ends.
  std::string timeout_ = "2";
  EchoDestination echo_;
  std::unique_ptr<RigServer> server_;
  Usage before_;
  Usage during_;
  asio::io_context io_;
  test::Tasks tasks_{io_};
};

TEST_F(FaultTest, ClientsThatResetMidStream) {
  constexpr std::size_t n = 200;
  Destination destination(io_, echo);
  Gate gate(io_, n, sampleDuring());
  for (std::size_t i = 0; i < n; ++i)
    tasks_.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io_, server_->cipher());
      if (co_await client.Connect(server_->endpoint()))
        co_return co_await gate.Arrive();
      ByteVec data(65536);
      Pattern(i).Fill(data);
      co_await client.Send(test::LoopbackRequest(destination.port(), data));
      // Mid-stream: part of the echo is back, the rest still under way in both directions.
      ByteVec buf(4096);
      for (std::size_t got = 0; got < 4096;) {
        IoResult r = co_await client.Receive(buf);
        got += r.n;
        if (r.err)
          break;
      }
      co_await gate.Arrive();
      client.Reset();
    });
  ExpectRecovered("client resets mid-stream", n, 30s);
}

class DestinationEndsMidStream : public FaultTest, public ::testing::WithParamInterface<bool> {
protected:
  // Long enough that only the destination ends a tunnel, however slowly they all come up.
  DestinationEndsMidStream() { timeout_ = "30"; }
};

TEST_P(DestinationEndsMidStream, ClosesTheClientToo) {
  const bool reset = GetParam();
  constexpr std::size_t n = 200;
  Gate gate(io_, n, sampleDuring());
  // Takes 8 KiB, answers 8 KiB, then goes away while the client still sends.
  Destination destination(io_, [&](tcp::socket socket) -> asio::awaitable<void> {
    asio::error_code ec;
    ByteVec buf(8192);
    co_await asio::async_read(socket, asio::buffer(buf),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_write(socket, asio::buffer(buf),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Meanwhile the client's bytes pile up on the way: the server is mid-stream.
    co_await gate.Arrive();
    if (reset) {
      test::LingerZero(socket);
      socket.close(ec);
      co_return;
    }
    // A close with bytes unread would be a reset; this one is an orderly end of the stream.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain(socket);
  });
  std::size_t closed = 0;
  for (std::size_t i = 0; i < n; ++i)
    tasks_.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io_, server_->cipher());
      if (co_await client.Connect(server_->endpoint()))
        co_return;
      if (co_await client.Send(test::LoopbackHeader(destination.port())))
        co_return;
      co_await (push(client, 256 << 10, i) && client.ReceiveUntilClosed());
      ++closed;
    });
  ExpectRecovered(reset ? "destination resets mid-stream" : "destination closes mid-stream", n,
                  30s);
  EXPECT_EQ(closed, n);
}

INSTANTIATE_TEST_SUITE_P(Faults, DestinationEndsMidStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Reset" : "Close";
                         });

// A destination that accepts and never reads, but keeps its own direction alive with a byte now
// and then: only the bound on writes can free the relay that is stuck writing to it.
TEST_F(FaultTest, DestinationThatNeverReadsIsFreedByTheWriteBound) {
  constexpr std::size_t n = 20;
  Gate gate(io_, n, sampleDuring());
  Destination destination(
      io_,
      [&](tcp::socket socket) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          asio::error_code ec;
          const std::uint8_t byte = 0x55;
          co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec)
            co_return;
          co_await sleepFor(200ms);
        }
      },
      4096);
  std::size_t closed = 0;
  for (std::size_t i = 0; i < n; ++i)
    tasks_.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io_, server_->cipher());
      if (co_await client.Connect(server_->endpoint()))
        co_return co_await gate.Arrive();
      if (co_await client.Send(test::LoopbackHeader(destination.port())))
        co_return co_await gate.Arrive();
      auto receive = [&]() -> asio::awaitable<void> {
        // The first trickled byte shows the tunnel up; then wait for the server to end it.
        ByteVec one(1);
        IoResult first = co_await client.Receive(one);
        co_await gate.Arrive();
        if (!first.err)
          co_await client.ReceiveUntilClosed();
        ++closed;
      };
      // More than every buffer on the way can hold, so the server's write must stall.
      co_await (push(client, 16 << 20, i) && receive());
    });
  ExpectRecovered("destination never reads", n, 30s);
  EXPECT_EQ(closed, n);
}

TEST_F(FaultTest, ClientsThatSendHalfAnIVAndStall) {
  constexpr std::size_t n = 200;
  Gate gate(io_, n, sampleDuring());
  std::size_t closed = 0;
  for (std::size_t i = 0; i < n; ++i)
    tasks_.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io_, server_->cipher());
      if (co_await client.Connect(server_->endpoint()))
        co_return co_await gate.Arrive();
      co_await client.SendRaw(
          test::PatternBytes(client.cipher().ivLen() / 2, static_cast<std::uint32_t>(i)));
      co_await gate.Arrive();
      // The request's time-out ends it, without a byte for the client.
      if (co_await client.ReceiveUntilClosed() == 0)
        ++closed;
    });
  ExpectRecovered("half an IV, then silence", n, 30s);
  EXPECT_EQ(closed, n);
  EXPECT_GE(CountInStdout(" i/o timeout\n", n), n);
}

TEST_F(FaultTest, ClientsThatSendGarbage) {
  constexpr std::size_t n = 300;
  Gate gate(io_, n, sampleDuring());
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    // Any bytes are an IV and a ciphertext. Only the first decrypted byte is kept off the three
    // address types, so that no connect can leave the machine.
    ByteVec garbage = test::PatternBytes(16 + 1 + rng() % 2000, rng());
    std::shared_ptr<Cipher> peer = server_->cipher()->Copy();
    ASSERT_FALSE(peer->initDecrypt(ConstBytes(garbage).first(16)));
    std::uint8_t type = 0;
    peer->decrypt(Bytes(&type, 1), ConstBytes(garbage).subspan(16, 1));
    if (type == 1 || type == 3 || type == 4)
      garbage[16] ^= 0x80;
    tasks_.Spawn([&, i, garbage]() -> asio::awaitable<void> {
      AsyncClient client(io_, server_->cipher());
      if (co_await client.Connect(server_->endpoint()))
        co_return co_await gate.Arrive();
      co_await client.SendRaw(garbage);
      co_await gate.Arrive();
      switch (i % 3) {
      case 0:
        client.Close();
        break;
      case 1:
        client.Reset();
        break;
      default:
        co_await client.ReceiveUntilClosed();
      }
    });
  }
  ExpectRecovered("random garbage", n, 30s);
  EXPECT_GE(CountInStdout(" not supported\n", n / 3), n / 3);
}

// Out of descriptors, the port waits until descriptors come free, and a connect that finds none
// left makes room by closing the connection that has waited longest for its header (more than a
// second), so that a client with a whole request gets in; nothing breaks, and the port serves as
// before once the clients have gone.
TEST(FaultDescriptors, ServesNormallyAgainAfterRunningOut) {
  test::RaiseOpenFileLimit(4096);
  constexpr std::size_t fdLimit = 40;
  RigServer server("aes-128-cfb", password, {"-d"}, fdLimit);
  const EchoDestination warmEcho;
  const Usage before = server.WarmUp(warmEcho.port());
  const auto stdoutNow = [&] { return server.process().Stdout(); };
  const std::size_t warmed = Count(stdoutNow(), "new client ");
  const auto accepted = [&] { return Count(stdoutNow(), "new client ") - warmed; };
  const auto waitAccepted = [&](std::size_t n, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (accepted() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return accepted() >= n;
  };

  // Clients that send nothing hold one descriptor each, waiting for their request, until one is
  // left queued.
  std::vector<std::unique_ptr<test::TunnelClient>> waiting;
  for (int i = 0; i < 60; ++i) {
    waiting.push_back(std::make_unique<test::TunnelClient>(server.cipher()));
    ASSERT_TRUE(waiting.back()->Connect(server.port()));
    if (!waitAccepted(waiting.size(), 200ms))
      break;
  }
  ASSERT_TRUE(server.process().WaitForStdout("accept error: ", 5s)) << stdoutNow();
  const Usage during = server.usage();

  // The queued client sends a whole request: it is served, and the oldest waiting client is
  // closed without a byte to make room for it.
  const ByteVec payload = test::PatternBytes(100, 1);
  ASSERT_TRUE(waiting.back()->Send(test::LoopbackRequest(warmEcho.port(), payload)));
  EXPECT_EQ(waiting.back()->ReadExactly(payload.size(), 10s), payload) << stdoutNow();
  EXPECT_EQ(waiting.front()->socket().WaitClosed(10s), std::optional<std::size_t>(0));
  EXPECT_TRUE(server.process().WaitForStdout(" Operation aborted.\n", 10s)) << stdoutNow();
  EXPECT_EQ(Count(stdoutNow(), "error connecting to:"), 0u);

  // Clients that send their request at once pile up behind the full server; once the waiting
  // ones leave, each is served, closed for want of a descriptor, or still queued when the clients
  // leave a few seconds later.
  constexpr std::size_t n = 90;
  asio::io_context io;
  test::Tasks tasks(io);
  Destination destination(io, echo);
  Latch release(io);
  // A ping of size bytes through the client's fresh tunnel; whether it came back intact.
  auto pingThrough = [&](AsyncClient &client, std::size_t size,
                         std::size_t seed) -> asio::awaitable<bool> {
    if (co_await client.Connect(server.endpoint()))
      co_return false;
    const ByteVec ping = test::PatternBytes(size, seed);
    co_await client.Send(test::LoopbackRequest(destination.port(), ping));
    ByteVec got(ping.size());
    co_return co_await client.ReceiveExactly(got) && got == ping;
  };
  std::size_t served = 0, answered = 0;
  for (std::size_t i = 0; i < n; ++i)
    tasks.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io, server.cipher());
      auto echoed = [&]() -> asio::awaitable<void> {
        if (co_await pingThrough(client, 100, i))
          ++served;
        ++answered;
      };
      co_await (echoed() || release.Wait());
      client.Close();
    });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 250 && server.Queued() == 0; ++i)
      co_await sleepFor(20ms);
    waiting.clear();
    for (int i = 0; i < 250 && answered < n; ++i)
      co_await sleepFor(20ms);
    release.Open();
  });
  ASSERT_TRUE(tasks.Run(60s));
  // The destination runs meanwhile: the clients' end of stream reaches it through the tunnels,
  // and its close ends them.
  Usage after;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 750; ++i) {
      // The queue first: a client accepted in between then counts among the descriptors.
      const std::size_t queued = server.Queued();
      after = server.usage();
      if (after.fds <= before.fds && queued == 0)
        break;
      co_await sleepFor(20ms);
    }
  });
  ASSERT_TRUE(tasks.Run(20s));
  std::printf("descriptors: %zu clients against a limit of %zu, %zu served; server fds "
              "%zu/%zu/%zu, RSS KiB %zu/%zu/%zu (before/during/after)\n",
              n, fdLimit, served, before.fds, during.fds, after.fds, before.rssKiB, during.rssKiB,
              after.rssKiB);
  EXPECT_TRUE(server.Running()) << server.process().Stderr();
  EXPECT_LE(after.fds, before.fds);

  // Serves normally again: as many tunnels at once as the limit leaves room for, each answered.
  // A tunnel takes two descriptors; sanitizer runtimes hold a few of their own.
  const std::string out = stdoutNow();
  const std::size_t room = std::min<std::size_t>(10, (fdLimit - after.fds) / 2);
  std::size_t again = 0;
  for (std::size_t i = 0; i < room; ++i)
    tasks.Spawn([&, i]() -> asio::awaitable<void> {
      AsyncClient client(io, server.cipher());
      if (co_await pingThrough(client, 1000, i))
        ++again;
    });
  ASSERT_TRUE(tasks.Run(30s));
  EXPECT_EQ(again, room) << stdoutNow().substr(out.size());
}

// Where the slow clients stall: half way through the IV, or, from a load balancer's address,
// half way through the PROXY header ahead of it.
struct SlowStall {
  const char *name;
  bool behindBalancer;
};

class FaultSlowClients : public ::testing::TestWithParam<SlowStall> {};

// 300 clients that stall half way through what they must send first and come back as soon as
// the server closes them, against a limit of 256 descriptors and a read time-out of 30 s:
// clients that send a whole request still get in while the slow ones keep coming, each served
// within 2 s.
TEST_P(FaultSlowClients, AtTheDescriptorLimitLockNobodyOut) {
  const bool behindBalancer = GetParam().behindBalancer;
  const std::string_view proxyText = "PROXY TCP4 198.51.100.7 127.0.0.1 4000 443\r\n";
  const ByteVec proxyHeader(proxyText.begin(), proxyText.end());
  constexpr std::size_t slow = 300;
  constexpr std::size_t legitimate = 20;
  constexpr std::size_t limit = 256;
  // A sanitized server runs every step several times slower.
  const auto promptly = test::BinariesSanitized() ? 6s : 2s;
  test::RaiseOpenFileLimit(4096);
  const test::TempDir dir("velkaro-slow");
  std::ofstream(dir / "config.json")
      << (behindBalancer ? R"({"proxy_protocol_from": ["127.0.0.9"]})" : "{}");
  const char *const from = behindBalancer ? "127.0.0.9" : nullptr;
  RigServer server("aes-256-cfb", password, {"-t", "30", "-c", (dir / "config.json").string()},
                   limit);
  const EchoDestination warmEcho;
  server.WarmUp(warmEcho.port());
  asio::io_context io;
  test::Tasks tasks(io);
  Destination destination(io, echo);

  Latch stop(io);
  auto waitStop = [&] { return stop.Wait(); };
  std::size_t slowConnects = 0;
  auto slowClient = [&](std::size_t i) -> asio::awaitable<void> {
    for (int round = 0; round < 1000 && !stop.IsOpen(); ++round) {
      AsyncClient client(io, server.cipher());
      if (co_await client.Connect(server.endpoint(), from)) {
        co_await (sleepFor(10ms) || waitStop());
        continue;
      }
      ++slowConnects;
      if (behindBalancer)
        co_await client.SendRaw(ConstBytes(proxyHeader).first(proxyHeader.size() / 2));
      else
        co_await client.SendRaw(
            test::PatternBytes(client.cipher().ivLen() / 2, static_cast<std::uint32_t>(i + round)));
      co_await (client.ReceiveUntilClosed() || waitStop());
    }
  };

  std::size_t served = 0;
  std::chrono::milliseconds slowest{0};
  auto legitimateClient = [&](std::size_t i) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    AsyncClient client(io, server.cipher());
    const ByteVec ping = test::PatternBytes(100, static_cast<std::uint32_t>(i));
    auto exchange = [&]() -> asio::awaitable<bool> {
      if (co_await client.Connect(server.endpoint(), from))
        co_return false;
      if (behindBalancer)
        co_await client.SendRaw(proxyHeader);
      co_await client.Send(test::LoopbackRequest(destination.port(), ping));
      ByteVec got(ping.size());
      co_return co_await client.ReceiveExactly(got) && got == ping;
    };
    std::variant<bool, std::monostate> outcome = co_await (exchange() || sleepFor(10s));
    const auto took =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (outcome.index() == 0 && std::get<0>(outcome))
      ++served;
    slowest = std::max(slowest, took);
  };

  Usage full;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < slow; ++i)
      tasks.Spawn([&, i] { return slowClient(i); });
    for (int i = 0; i < 500; ++i) {
      full = server.usage();
      if (full.fds >= limit - 2 && server.Queued() > 0)
        break;
      co_await sleepFor(20ms);
    }
    for (std::size_t i = 0; i < legitimate; ++i) {
      tasks.Spawn([&, i] { return legitimateClient(i); });
      co_await sleepFor(100ms);
    }
    co_await sleepFor(11s);
    stop.Open();
  });
  ASSERT_TRUE(tasks.Run(90s));
  std::printf("slow clients: %zu against a limit of %zu (%zu connects, server fds %zu when "
              "full); %zu of %zu legitimate clients served, the slowest after %lld ms\n",
              slow, limit, slowConnects, full.fds, served, legitimate,
              static_cast<long long>(slowest.count()));
  EXPECT_GE(full.fds, limit - 2) << "the slow clients never filled the server";
  EXPECT_EQ(served, legitimate);
  EXPECT_LE(slowest, promptly);
  EXPECT_TRUE(server.Running()) << server.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Stalls, FaultSlowClients,
                         ::testing::Values(SlowStall{"InTheIV", false},
                                           SlowStall{"InThePROXYHeader", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// What the server writes must never hold a password or a byte sequence of a key: not with -d,
// not on a failure, not in the warnings of start-up.
TEST(FaultSecrets, NoPasswordOrKeyInAnyOutput) {
  const std::string filePassword = "file-pw-Q7f3xZ";
  const std::string optionPassword = "option-pw-K2m9wV";
  const std::uint16_t port = test::FreeServerPort();
  const test::TempDir dir("velkaro-secrets");
  std::ofstream(dir / "config.json") << fmt::format(
      R"({{"port_password": {{"{}": "{}"}}, "method": "aes-256-cfb"}})", port, filePassword);
  auto server = std::make_unique<test::Process>(
      test::ServerBinary(), std::vector<std::string>{"-d", "-k", optionPassword, "-t", "1"},
      dir.path().string());
  ASSERT_TRUE(server->WaitForStdout(fmt::format("server listening port {} ...\n", port), 20s))
      << server->Stdout() << server->Stderr();

  Result<std::shared_ptr<Cipher>> cipher = NewCipher("aes-256-cfb", filePassword);
  ASSERT_TRUE(cipher);
  EchoDestination echo;
  // A tunnel, a refused destination, an unknown address type and half an IV, each with its
  // lines.
  {
    test::TunnelClient client(*cipher);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(test::LoopbackRequest(echo.port(), ByteVec{42})));
    EXPECT_EQ(client.ReadExactly(1, 10s), ByteVec{42});
  }
  {
    test::TunnelClient client(*cipher);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(test::IPv4Header(127, 0, 0, 1, test::ClosedPort())));
    client.socket().WaitClosed(10s);
  }
  {
    test::TunnelClient client(*cipher);
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(ByteVec{5, 0, 0, 0}));
    client.socket().WaitClosed(10s);
  }
  {
    test::TestSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(client.SendAll(ByteVec(8, 0x02)));
    client.WaitClosed(10s);
  }
  ASSERT_TRUE(server->WaitForStdout(" i/o timeout\n", 10s));
  server->Signal(SIGKILL);
  server->WaitExit(10s);

  const std::string out = server->Stdout() + server->Stderr();
  ASSERT_NE(out.find("given port_password, ignore server_port and password option"),
            std::string::npos);
  for (const char *line :
       {"closed pipe ", "error connecting to: ", "addr type 5 not supported", " i/o timeout\n"})
    ASSERT_NE(out.find(line), std::string::npos) << line << " missing in\n" << out;
  for (const std::string &secret : {filePassword, optionPassword}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    const std::vector<std::uint8_t> key = evpBytesToKey(secret, 32);
    const std::string raw(key.begin(), key.end());
    std::string hex, upper;
    for (std::uint8_t b : key) {
      hex += fmt::format("{:02x}", b);
      upper += fmt::format("{:02X}", b);
    }
    // Any four key bytes in a row, raw or in hexadecimal.
    for (std::size_t at = 0; at + 4 <= key.size(); ++at) {
      EXPECT_EQ(out.find(raw.substr(at, 4)), std::string::npos) << "key bytes at " << at;
      EXPECT_EQ(out.find(hex.substr(2 * at, 8)), std::string::npos) << "key hex at " << at;
      EXPECT_EQ(out.find(upper.substr(2 * at, 8)), std::string::npos) << "key hex at " << at;
    }
  }
}

} // namespace
} // namespace velkaro
