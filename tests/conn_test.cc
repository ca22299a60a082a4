#include "velkaro/conn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/readstyle.h"
#include "support/socketpair.h"
#include "velkaro/idlesweep.h"
#include "velkaro/leakybuf.h"
#include "velkaro/threadcontext.h"
#include "velkaro/tunnel.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::concat;
using test::PatternBytes;
using test::ReadOnce;
using test::ReadStyle;
using test::Sleep;

// A Conn on the accepted end of a loopback pair, and at the dialled end a client that speaks the
// wire format with a cipher of its own for the same method and password.
class ConnTest : public ::testing::Test {
protected:
  void Open(const std::string &method) {
    Result<std::shared_ptr<Cipher>> made = NewCipher(method, "barfoo!");
    ASSERT_TRUE(made) << made.error().message();
    portCipher = *made;
    clientCipher = portCipher->Copy();
    test::SocketPair sockets = test::MakeSocketPair(io);
    // A small send buffer, so that a client that does not read stalls the Conn's writes soon.
    sockets.accepted.set_option(asio::socket_base::send_buffer_size(4096));
    conn = NewConn(test::MakeTCPConn(std::move(sockets.accepted)), portCipher->Copy());
    client = test::MakeTCPConn(std::move(sockets.dialled));
  }

  void SetUp() override { Open("aes-256-cfb"); }

  // What the client sends for plaintext: its IV on the first call, then the ciphertext.
  std::vector<std::uint8_t> ClientWire(const std::vector<std::uint8_t> &plaintext) {
    std::vector<std::uint8_t> wire;
    if (!clientCipher->hasEncrypter()) {
      Result<IV> iv = clientCipher->initEncrypt();
      EXPECT_TRUE(iv);
      wire.assign(iv->begin(), iv->end());
    }
    std::vector<std::uint8_t> ciphertext(plaintext.size());
    clientCipher->encrypt(ciphertext, plaintext);
    return concat(std::move(wire), ciphertext);
  }

  // What the client makes of the wire bytes it received: the server's IV, then plaintext.
  std::vector<std::uint8_t> ClientPlaintext(std::vector<std::uint8_t> wire) {
    std::size_t ivLen = 0;
    if (!clientCipher->hasDecrypter()) {
      ivLen = clientCipher->ivLen();
      EXPECT_GE(wire.size(), ivLen);
      EXPECT_FALSE(clientCipher->initDecrypt(std::span(wire).first(ivLen)));
    }
    std::vector<std::uint8_t> plaintext(wire.size() - ivLen);
    clientCipher->decrypt(plaintext, std::span(wire).subspan(ivLen));
    return plaintext;
  }

  asio::io_context io;
  test::Tasks tasks{io};
  std::shared_ptr<Cipher> portCipher;
  std::shared_ptr<Cipher> clientCipher;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<TCPConn> client;
};

// The sweep of the test's io_context looks over its tunnels every few milliseconds.
class ConnParkingTest : public ConnTest {
protected:
  void SetUp() override {
    asio::make_service<IdleSweep>(io, 5ms);
    ConnTest::SetUp();
  }
};

// A tunnel that sits idle is parked: the Conn's contexts go back to the pool while each of its
// streams stands inside a block, and every byte after that still arrives as sent, both ways.
TEST_F(ConnParkingTest, IdleTunnelGivesBackItsContextsAndGoesOnByteExact) {
  {
    // The key's pool is there and those of keys that went are let go: each park adds one.
    std::shared_ptr<Cipher> closed = portCipher->Copy();
    ASSERT_TRUE(closed->initEncrypt());
  }
  test::TCPConnPair destination = test::MakeTCPConnPair(io);
  IdleSweep &sweep = ThreadContext::Of(io.get_executor()).idleTunnels();
  Tunnel::New<TunnelObserver>(io.get_executor(), std::move(conn), std::move(destination.accepted),
                              Tunnel::Settings{})
      ->Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (std::uint32_t round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::vector<std::uint8_t> up = PatternBytes(13 + 100 * round, round),
                                      down = PatternBytes(7 + 50 * round, round + 10);
      co_await Write(*client, ClientWire(up));
      std::vector<std::uint8_t> got(up.size());
      co_await ReadFull(*destination.dialled, got);
      EXPECT_EQ(got, up);
      co_await Write(*destination.dialled, down);
      std::vector<std::uint8_t> wire(down.size() + (round == 0 ? clientCipher->ivLen() : 0));
      co_await ReadFull(*client, wire);
      EXPECT_EQ(ClientPlaintext(std::move(wire)), down);

      const std::size_t idle = ThreadContext::ciphers().idle();
      for (int tries = 0; tries < 400 && sweep.members() != 0; ++tries)
        co_await Sleep(5ms);
      EXPECT_EQ(sweep.members(), 0u);
      EXPECT_EQ(ThreadContext::ciphers().idle(), idle + 2);
    }
    client->Close();
    destination.dialled->Close();
  });
  ASSERT_TRUE(tasks.Run(10s));
}

struct WriteCase {
  const char *name;
  std::size_t first;
  std::size_t second;
};

class ConnWriteTest : public ConnTest, public ::testing::WithParamInterface<WriteCase> {};

// The IV and the first ciphertext leave in one write, and the counts are wire bytes.
TEST_P(ConnWriteTest, SendsIVAheadOfCiphertextAndCountsWireBytes) {
  const WriteCase &c = GetParam();
  const std::vector<std::uint8_t> first = PatternBytes(c.first, 1),
                                  second = PatternBytes(c.second, 2);
  std::vector<std::uint8_t> wire(16 + c.first + c.second);
  IoResult w1, w2, received;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    w1 = co_await Write(*conn, first);
    w2 = co_await Write(*conn, second);
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { received = co_await ReadFull(*client, wire); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_FALSE(w1.err);
  EXPECT_FALSE(w2.err);
  EXPECT_EQ(w1.n, 16 + c.first);
  EXPECT_EQ(w2.n, c.second);
  ASSERT_FALSE(received.err);
  EXPECT_EQ(ClientPlaintext(wire), concat(first, second));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConnWriteTest,
                         ::testing::Values(WriteCase{"Small", 100, 100},
                                           WriteCase{"EmptyFirstSendsIVAlone", 0, 5},
                                           WriteCase{"FillsAPiece", 16384, 16384},
                                           WriteCase{"LargerThanAPiece", 16385, 100},
                                           WriteCase{"MuchLarger", 40000, 40000}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                           return std::string(info.param.name);
                         });

class ConnFirstReadTest : public ConnTest, public ::testing::WithParamInterface<ReadStyle> {};

TEST_P(ConnFirstReadTest, TakesIVFromSeveralSegmentsAndCountsOnlyPlaintext) {
  const std::vector<std::uint8_t> wire = ClientWire(PatternBytes(5));
  std::vector<std::uint8_t> b(4096);
  IoResult read;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (auto [from, to] :
         {std::pair(0, 5), std::pair(5, 11), std::pair(11, 16), std::pair(16, 21)}) {
      co_await Write(*client, std::span(wire).subspan(from, to - from));
      co_await Sleep(10ms);
    }
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await ReadOnce(*conn, b, GetParam()); });
  ASSERT_TRUE(tasks.Run());
  ASSERT_FALSE(read.err);
  ASSERT_GE(read.n, 1u);
  ASSERT_LE(read.n, 5u);
  const std::vector<std::uint8_t> plaintext = PatternBytes(5);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + read.n, plaintext.begin()));
}

// The IV and the first ciphertext in one segment, as clients send a request header.
TEST_P(ConnFirstReadTest, TakesIVAndCiphertextOfOneSegment) {
  const std::vector<std::uint8_t> plaintext = PatternBytes(300);
  std::vector<std::uint8_t> b(260);
  IoResult first, second;
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await Write(*client, ClientWire(plaintext)); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Sleep(50ms); // all of it is in the socket by then
    first = co_await ReadOnce(*conn, b, GetParam());
    second = co_await ReadOnce(*conn, std::span(b).subspan(first.n), GetParam());
  });
  ASSERT_TRUE(tasks.Run());
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  ASSERT_EQ(first.n + second.n, b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), plaintext.begin()));
}

TEST_P(ConnFirstReadTest, StreamEndingInsideIVReportsEndOfStream) {
  for (auto [sent, expected] : {std::pair<std::size_t, const char *>(0, "EOF"),
                                std::pair<std::size_t, const char *>(10, "unexpected EOF")}) {
    SCOPED_TRACE(sent);
    Open("aes-256-cfb");
    const std::vector<std::uint8_t> wire = ClientWire(PatternBytes(5));
    std::vector<std::uint8_t> b(4096);
    IoResult read;
    tasks.Spawn([&]() -> asio::awaitable<void> {
      co_await Write(*client, std::span(wire).first(sent));
      client->Close();
    });
    tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await ReadOnce(*conn, b, GetParam()); });
    ASSERT_TRUE(tasks.Run());
    EXPECT_EQ(read.n, 0u);
    EXPECT_EQ(read.err.message(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, ConnFirstReadTest,
                         ::testing::Values(ReadStyle::Task, ReadStyle::Handler),
                         [](const ::testing::TestParamInfo<ReadStyle> &info) {
                           return ReadStyleName(info.param);
                         });

TEST_F(ConnTest, LargeReadTakesEverythingThatArrived) {
  const std::vector<std::uint8_t> plaintext = PatternBytes(40000);
  std::vector<std::uint8_t> b(40000);
  IoResult read;
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await Write(*client, ClientWire(plaintext)); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Sleep(100ms); // all of it is in the socket by then
    read = co_await Read(*conn, b);
  });
  ASSERT_TRUE(tasks.Run());
  ASSERT_FALSE(read.err);
  // The IV came in the same read, in front of the ciphertext.
  ASSERT_EQ(read.n, 40000u - 16);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 40000 - 16, plaintext.begin()));
}

// A tunnel into the Conn of a client that reads slowly: the ciphertext the socket did not take
// waits in the tunnel's buffer, and every byte arrives in order.
TEST_F(ConnTest, TunnelIntoConnOfSlowClientDeliversEveryByte) {
  test::TCPConnPair source = test::MakeTCPConnPair(io);
  std::shared_ptr<Connection> remote = std::move(source.accepted);
  const std::vector<std::uint8_t> plaintext = PatternBytes(1 << 20, 7);
  std::vector<std::uint8_t> wire;
  Error ended;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*source.dialled, plaintext);
    source.dialled->CloseWrite();
  });
  Tunnel::New<TunnelObserver>(io.get_executor(), std::move(conn), remote, Tunnel::Settings{})
      ->Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> b(16384);
    for (int i = 0; i < 10000 && !ended; ++i) {
      IoResult r = co_await Read(*client, b);
      wire.insert(wire.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      ended = std::move(r.err);
      if (i % 8 == 0)
        co_await Sleep(1ms);
    }
  });
  ASSERT_TRUE(tasks.Run(20s));
  EXPECT_EQ(ended.message(), "EOF");
  EXPECT_EQ(ClientPlaintext(std::move(wire)), plaintext);
}

TEST_F(ConnTest, StreamsBothWaysOverManyCalls) {
  std::vector<std::uint8_t> toServer, toClient, atServer(50000), atClientWire(16 + 50000);
  IoResult serverRead, clientRead;
  for (std::uint8_t i = 0; i < 10; ++i) {
    toServer = concat(std::move(toServer), PatternBytes(5000, i));
    toClient = concat(std::move(toClient), PatternBytes(5000, i + 100));
  }
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < toServer.size(); at += 5000)
      co_await Write(*client, ClientWire({toServer.begin() + at, toServer.begin() + at + 5000}));
  });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    // Reads of the relay's size, each one underlying read.
    std::size_t got = 0;
    while (got < atServer.size()) {
      IoResult r = co_await Read(
          *conn,
          std::span(atServer).subspan(got, std::min<std::size_t>(4096, atServer.size() - got)));
      got += r.n;
      if (r.err) {
        serverRead = r;
        break;
      }
    }
    for (std::size_t at = 0; at < toClient.size(); at += 4096)
      co_await Write(*conn, std::span(toClient).subspan(
                                at, std::min<std::size_t>(4096, toClient.size() - at)));
  });
  tasks.Spawn(
      [&]() -> asio::awaitable<void> { clientRead = co_await ReadFull(*client, atClientWire); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_FALSE(serverRead.err);
  EXPECT_EQ(atServer, toServer);
  ASSERT_FALSE(clientRead.err);
  EXPECT_EQ(ClientPlaintext(atClientWire), toClient);
}

TEST_F(ConnTest, IVLengthIsTheMethods) {
  Open("chacha20");
  std::vector<std::uint8_t> wire(8 + 100);
  IoResult written, received;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    written = co_await Write(*conn, PatternBytes(100));
    received = co_await ReadFull(*client, wire);
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(written.n, 108u);
  ASSERT_FALSE(received.err);
  EXPECT_EQ(ClientPlaintext(wire), PatternBytes(100));
}

// The server's IV is its own, drawn for every connection.
TEST_F(ConnTest, ServerIVIsFreshAndNotTheClients) {
  std::vector<std::uint8_t> clientIV, serverIVs[2];
  for (std::vector<std::uint8_t> &serverIV : serverIVs) {
    Open("aes-256-cfb");
    const std::vector<std::uint8_t> wire = ClientWire(PatternBytes(1));
    clientIV.assign(wire.begin(), wire.begin() + 16);
    serverIV.resize(16);
    std::vector<std::uint8_t> b(16);
    tasks.Spawn([&]() -> asio::awaitable<void> {
      co_await Write(*client, wire);
      co_await Read(*conn, b);
      co_await Write(*conn, PatternBytes(1));
      co_await ReadFull(*client, serverIV);
    });
    ASSERT_TRUE(tasks.Run());
    EXPECT_NE(serverIV, clientIV);
  }
  EXPECT_NE(serverIVs[0], serverIVs[1]);
}

// A Conn holds no buffer of its own; a write borrows one only while it runs.
TEST_F(ConnTest, TakesNoBufferForItselfAndFailsOnceClosed) {
  ThreadContext::buffers().Put(
      ThreadContext::buffers().Get()); // at least one idle buffer, so the count is exact
  const std::size_t idle = ThreadContext::buffers().idle();
  Open("aes-256-cfb");
  EXPECT_EQ(ThreadContext::buffers().idle(), idle);
  EXPECT_FALSE(conn->Close());
  conn->Close(); // a second Close is harmless

  std::vector<std::uint8_t> b(16);
  IoResult read, written;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    read = co_await Read(*conn, b);
    written = co_await Write(*conn, b);
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_TRUE(read.err);
  EXPECT_TRUE(written.err);
  EXPECT_EQ(ThreadContext::buffers().idle(), idle);
}

// Close from the other task fails the pending call at once.
TEST_F(ConnTest, CloseFailsPendingCallAtOnce) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "pending Read" : "pending Write");
    Open("aes-256-cfb");
    // More than the kernel buffers for a client that does not read.
    std::vector<std::uint8_t> b(4 << 20);
    IoResult pending;
    Clock::time_point closedAt, left;
    tasks.Spawn([&]() -> asio::awaitable<void> {
      if (reading)
        pending = co_await Read(*conn, b);
      else
        pending = co_await Write(*conn, b);
      left = Clock::now();
    });
    tasks.Spawn([&]() -> asio::awaitable<void> {
      co_await Sleep(50ms);
      closedAt = Clock::now();
      conn->Close();
    });
    ASSERT_TRUE(tasks.Run());
    EXPECT_TRUE(pending.err);
    EXPECT_LT(left - closedAt, 1s);
  }
}

TEST_F(ConnTest, ReadDeadlineReachesTheSocket) {
  std::vector<std::uint8_t> b(16);
  IoResult read;
  conn->SetReadDeadline(Clock::now() + 100ms);
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await Read(*conn, b); });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.n, 0u);
  EXPECT_EQ(read.err.message(), "i/o timeout");
  EXPECT_EQ(conn->LocalAddr(), client->RemoteAddr());
  EXPECT_EQ(conn->RemoteAddr(), client->LocalAddr());
  conn->Close();
}

class NoIVConnTest : public ConnTest, public ::testing::WithParamInterface<const char *> {
protected:
  void SetUp() override { Open(GetParam()); }
};

TEST_P(NoIVConnTest, WireCarriesCiphertextOnly) {
  const std::vector<std::uint8_t> plaintext = PatternBytes(100);
  std::vector<std::uint8_t> wire(100), b(4096);
  IoResult written, received, read;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    written = co_await Write(*conn, plaintext);
    received = co_await ReadFull(*client, wire);
    co_await Write(*client, ClientWire(plaintext));
    read = co_await ReadFull(*conn, std::span(b).first(100));
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(written.n, 100u);
  ASSERT_FALSE(received.err);
  EXPECT_EQ(ClientPlaintext(wire), plaintext);
  ASSERT_FALSE(read.err);
  EXPECT_EQ(std::vector(b.begin(), b.begin() + 100), plaintext);
}

INSTANTIATE_TEST_SUITE_P(Methods, NoIVConnTest, ::testing::Values("table", "rc4"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

} // namespace
} // namespace velkaro
