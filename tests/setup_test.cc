// Runs the set-up and connection pieces of the server inside the test process, so that the
// connection counter and the buffer pool can be checked once every connection has gone.
#include "velkaro-server/setup.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/accept.h"
#include "support/bytes.h"
#include "support/client.h"
#include "support/destination.h"
#include "support/eventually.h"
#include "support/logcapture.h"
#include "support/server.h"
#include "support/socketpair.h"
#include "velkaro/config.h"
#include "velkaro/conn.h"
#include "velkaro/leakybuf.h"
#include "velkaro/tcpconn.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using velkaro::test::ByteVec;
using velkaro::test::EchoDestination;
using velkaro::test::Eventually;
using velkaro::test::IPv4Header;
using velkaro::test::LoopbackRequest;
using velkaro::test::PatternBytes;
using velkaro::test::TunnelClient;

const std::string password = "in-process secret";

// A connection that counts how often it is closed.
class CloseCounting : public Connection {
public:
  explicit CloseCounting(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}
  IoResult TryRead(Bytes b) override { return inner_->TryRead(b); }
  Result<std::size_t> Seal(Bytes b) override { return inner_->Seal(b); }
  IoResult TryWrite(ConstBytes b, bool more) override { return inner_->TryWrite(b, more); }
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override {
    inner_->WaitReadable(std::move(h));
  }
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override {
    inner_->WaitWritable(std::move(h));
  }
  void Push() override { inner_->Push(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  Error Close() override {
    ++closes;
    return inner_->Close();
  }
  tcp::endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  tcp::endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  std::atomic<int> closes{0};

private:
  std::shared_ptr<Connection> inner_;
};

// A configuration with that read time-out, in seconds.
std::shared_ptr<const Config> withTimeout(std::int64_t seconds) {
  auto settings = std::make_shared<Config>();
  settings->Timeout = seconds;
  return settings;
}

// handleConnection for every connection accepted on 127.0.0.1, on a thread of the test.
class HandleConnectionTest : public ::testing::Test {
protected:
  // Runs f on the connections' thread and gives its result.
  template <class F> auto onIo(F f) {
    std::promise<decltype(f())> result;
    asio::post(io_, [&] { result.set_value(f()); });
    return result.get_future().get();
  }

  void SetUp() override {
    Result<std::shared_ptr<Cipher>> made = NewCipher("aes-256-cfb", password);
    ASSERT_TRUE(made);
    cipher_ = *made;

    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    test::ServeEach(acceptor_, [this](tcp::socket socket) {
      auto conn = std::make_shared<CloseCounting>(
          NewConn(test::MakeTCPConn(std::move(socket)), cipher_->Copy()));
      accepted_.push_back(conn);
      return handleConnection(handover_, conn, ConnectionTally(PortStats::OfThisThread(stats_)));
    });
    thread_ = std::thread([this] { io_.run(); });
    // Enough idle buffers in the pool of the connections' thread for every connection of a
    // test, so that none is made on the way and the idle count must come back exactly.
    idleBefore_ = onIo([] {
      std::vector<Buffer> warm;
      for (int i = 0; i < 64; ++i)
        warm.push_back(leakyBuf.Get());
      for (Buffer &b : warm)
        leakyBuf.Put(std::move(b));
      return leakyBuf.idle();
    });
  }

  void TearDown() override {
    // Every connection has ended by now, but the thread's deadline timer may still be armed for
    // a read time-out that concerns nobody: the context is stopped rather than run dry.
    asio::post(io_, [this] {
      acceptor_.close();
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Every connection gone: the count is back, every buffer is idle again, each client
  // connection was closed exactly once.
  void expectAllReleased() {
    const auto idle = [&] { return onIo([] { return leakyBuf.idle(); }); };
    EXPECT_TRUE(Eventually([&] { return idle() == idleBefore_; }))
        << "idle buffers " << idle() << ", before " << idleBefore_;
    EXPECT_TRUE(Eventually([&] { return connections_.load() == 0; }))
        << "connCnt " << connections_.load();
    const std::vector<int> counts = onIo([&] {
      std::vector<int> closes;
      for (const auto &conn : accepted_)
        closes.push_back(conn->closes.load());
      return closes;
    });
    EXPECT_FALSE(counts.empty());
    for (int n : counts)
      EXPECT_EQ(n, 1);
  }

  ConnCount connections_;
  std::shared_ptr<PortStats> stats_ = std::make_shared<PortStats>(1);
  FirstToShed firstToShed_;
  const Handover handover_{withTimeout(30), stats_,          connections_,
                           nullptr,         DebugLog(false), firstToShed_};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::shared_ptr<Cipher> cipher_;
  std::vector<std::shared_ptr<CloseCounting>> accepted_; // touched on the io_ thread only
  std::size_t idleBefore_ = 0;
};

TEST_F(HandleConnectionTest, ReleasesEverythingAfterTunnelsAndFailures) {
  EchoDestination echo;
  {
    std::vector<std::unique_ptr<TunnelClient>> tunnels;
    for (int i = 0; i < 4; ++i) {
      auto client = std::make_unique<TunnelClient>(cipher_);
      ASSERT_TRUE(client->Connect(port()));
      const ByteVec payload = PatternBytes(10000 + i, i);
      ASSERT_TRUE(client->Send(LoopbackRequest(echo.port(), payload)));
      EXPECT_EQ(client->ReadExactly(payload.size(), 5s), payload);
      tunnels.push_back(std::move(client));
    }

    TunnelClient silent(cipher_); // closes without a byte
    ASSERT_TRUE(silent.Connect(port()));
    silent.socket().Close();

    TunnelClient refused(cipher_);
    ASSERT_TRUE(refused.Connect(port()));
    ASSERT_TRUE(refused.Send(IPv4Header(127, 0, 0, 1, velkaro::test::ClosedPort())));
    EXPECT_EQ(refused.socket().WaitClosed(5s), std::optional<std::size_t>(0));

    TunnelClient badType(cipher_);
    ASSERT_TRUE(badType.Connect(port()));
    ASSERT_TRUE(badType.Send(ByteVec{9, 9, 9}));
    EXPECT_EQ(badType.socket().WaitClosed(5s), std::optional<std::size_t>(0));
  } // the tunnels close here, from the client side

  expectAllReleased();
}

TEST_F(HandleConnectionTest, ReleasesEverythingWhenTheDestinationEndsFirst) {
  // A destination that answers and closes at once.
  asio::io_context destIo;
  tcp::acceptor dest(destIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread destThread([&] {
    tcp::socket s = dest.accept();
    std::array<std::uint8_t, 5> got{};
    asio::read(s, asio::buffer(got));
    asio::write(s, asio::buffer(got));
  });

  TunnelClient client(cipher_);
  ASSERT_TRUE(client.Connect(port()));
  const ByteVec hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(client.Send(LoopbackRequest(dest.local_endpoint().port(), hello)));
  EXPECT_EQ(client.ReadExactly(5, 5s), hello);
  destThread.join();
  // The destination's end of stream reaches the client, which may still send until it closes.
  EXPECT_EQ(client.socket().WaitClosed(5s), std::optional<std::size_t>(0));
  client.socket().Close();
  expectAllReleased();
}

} // namespace
} // namespace velkaro::server
