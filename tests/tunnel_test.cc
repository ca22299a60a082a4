#include "velkaro/tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/fakeconn.h"
#include "support/logcapture.h"
#include "support/socketpair.h"
#include "velkaro/leakybuf.h"
#include "velkaro/log.h"
#include "velkaro/threadcontext.h"
#include "velkaro/timeouts.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogCapture;
using test::PatternBytes;
using test::Sleep;

// A connection whose reads play a script (each piece cut to the caller's buffer) and whose
// writes are recorded or fail. Once the script is played, its source either ends or stays
// silent until closed.
class ScriptedConn final : public test::FakeConnection {
public:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    Error err;
  };
  std::deque<Piece> script;
  bool silentAfterScript = false;
  Error writeError;

  std::vector<std::vector<std::uint8_t>> writes;
  int reads = 0;
  int closes = 0;
  int closeWrites = 0;
  std::vector<TimePoint> readDeadlines;
  std::vector<TimePoint> writeDeadlines;

  IoResult TryRead(Bytes b) override {
    ++reads;
    if (script.empty())
      return silentAfterScript ? IoResult{0, asio::error_code(asio::error::would_block)}
                               : IoResult{0, errc::eof};
    Piece &piece = script.front();
    std::size_t n = std::min(b.size(), piece.bytes.size());
    std::copy_n(piece.bytes.begin(), n, b.begin());
    piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + n);
    if (!piece.bytes.empty())
      return IoResult{n, {}};
    IoResult r{n, std::move(piece.err)};
    script.pop_front();
    return r;
  }
  // A silent source keeps the wait until it is closed.
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override {
    if (script.empty() && silentAfterScript)
      pending_ = std::move(h);
    else
      h->OnReady({});
  }
  IoResult TryWrite(ConstBytes b, bool) override {
    if (writeError)
      return IoResult{0, writeError};
    writes.emplace_back(b.begin(), b.end());
    return IoResult{b.size(), {}};
  }
  void CloseWrite() override { ++closeWrites; }
  // Ends the wait of a silent source as ready.
  void Wake() {
    if (std::shared_ptr<ReadyHandler> h = std::exchange(pending_, nullptr))
      h->OnReady({});
  }
  Error Close() override {
    ++closes;
    if (std::shared_ptr<ReadyHandler> h = std::exchange(pending_, nullptr))
      h->OnReady(asio::error_code(asio::error::operation_aborted));
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    readDeadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    writeDeadlines.push_back(t);
    return {};
  }

  std::vector<std::uint8_t> written() const {
    std::vector<std::uint8_t> all;
    for (const std::vector<std::uint8_t> &write : writes)
      all.insert(all.end(), write.begin(), write.end());
    return all;
  }

private:
  std::shared_ptr<ReadyHandler> pending_;
};

// Records what a tunnel told its creator.
struct Told {
  std::size_t up = 0;
  std::size_t down = 0;
  int finished = 0;
  std::size_t idleAtFinish = 0;
};

class Recorder final : public TunnelObserver {
public:
  explicit Recorder(Told &told) : told_(told) {}
  void Moved(Way way, std::size_t n) override { (way == Way::Up ? told_.up : told_.down) += n; }
  void Finished() override {
    ++told_.finished;
    told_.idleAtFinish = ThreadContext::buffers().idle();
  }

private:
  Told &told_;
};

class TunnelTest : public ::testing::Test {
protected:
  // Starts a tunnel between client and remote on io.
  void Start(std::shared_ptr<Connection> client, std::shared_ptr<Connection> remote) {
    Tunnel::New<Recorder>(io.get_executor(), std::move(client), std::move(remote), settings, told)
        ->Start();
  }
  // Runs a tunnel over the scripted pair until nothing is left to do.
  void Relay() {
    Start(std::shared_ptr<Connection>(&client, [](Connection *) {}),
          std::shared_ptr<Connection>(&remote, [](Connection *) {}));
    io.restart();
    io.run_for(5s);
  }

  // Both connections closed once, and the creator told once.
  void ExpectFinishedOnce() {
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(remote.closes, 1);
    EXPECT_EQ(told.finished, 1);
  }

  asio::io_context io;
  test::Tasks tasks{io};
  ScriptedConn client;
  ScriptedConn remote;
  Told told;
  Tunnel::Settings settings; // no read time-out, debugging off
};

// The first end of stream shuts the other connection's write side; the last is passed on by the
// close, which sends the FIN as both streams were read to their end.
TEST_F(TunnelTest, EndOfStreamEachWayReachesTheOtherPeerThenFinishesOnce) {
  ThreadContext::buffers().Put(
      ThreadContext::buffers().Get()); // at least one idle buffer, so the count is exact
  const std::size_t idle = ThreadContext::buffers().idle();
  client.script.push_back({PatternBytes(5), errc::eof});
  remote.script.push_back({PatternBytes(7), {}});
  Relay();
  EXPECT_EQ(remote.written(), PatternBytes(5));
  EXPECT_EQ(client.written(), PatternBytes(7));
  EXPECT_EQ(remote.closeWrites, 1);
  EXPECT_EQ(client.closeWrites, 0);
  ExpectFinishedOnce();
  EXPECT_EQ(told.up, 5u);
  EXPECT_EQ(told.down, 7u);
  EXPECT_EQ(told.idleAtFinish, idle); // every buffer was back when the creator was told
}

// A client that shuts down its write side still gets all the destination sends afterwards.
TEST_F(TunnelTest, OneWayEndingLeavesTheOtherRunning) {
  client.script.push_back({PatternBytes(3), errc::eof});
  remote.silentAfterScript = true;
  Relay();
  EXPECT_EQ(remote.written(), PatternBytes(3));
  EXPECT_EQ(remote.closeWrites, 1);
  EXPECT_EQ(remote.closes, 0);
  EXPECT_EQ(told.finished, 0);

  remote.script.push_back({PatternBytes(9), errc::eof});
  remote.Wake();
  EXPECT_EQ(client.written(), PatternBytes(9));
  EXPECT_EQ(client.closeWrites, 0); // the close ends the client's stream
  ExpectFinishedOnce();
}

TEST_F(TunnelTest, BurstIsPassedOnInPiecesOfOneBuffer) {
  const std::vector<std::uint8_t> burst = PatternBytes(40000);
  client.script.push_back({burst, {}});
  Relay();
  std::vector<std::size_t> sizes;
  for (const std::vector<std::uint8_t> &write : remote.writes)
    sizes.push_back(write.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(remote.written(), burst);
  EXPECT_EQ(told.finished, 1);
}

TEST_F(TunnelTest, ReadWithoutBytesOrErrorJustReadsAgain) {
  client.script.push_back({std::vector<std::uint8_t>(16384), {}}); // fills the buffer: read on
  client.script.push_back({{}, {}});
  client.script.push_back({PatternBytes(3), {}});
  Relay();
  ASSERT_EQ(remote.writes.size(), 2u);
  EXPECT_EQ(remote.writes[1], PatternBytes(3));
}

// A tunnel whose source never makes it wait still lets the other tasks of its thread run.
TEST_F(TunnelTest, BusyTunnelLetsOtherTasksOfItsThreadRun) {
  constexpr int pieces = 1000;
  for (int i = 0; i < pieces; ++i)
    client.script.push_back({PatternBytes(16384), {}});
  int readsWhenOtherRan = -1;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    readsWhenOtherRan = client.reads;
    co_return;
  });
  Relay();
  EXPECT_EQ(remote.writes.size(), static_cast<std::size_t>(pieces));
  EXPECT_GE(readsWhenOtherRan, 0);
  EXPECT_LT(readsWhenOtherRan, 100) << "the other task had to wait for the tunnel to end";
}

TEST_F(TunnelTest, FailedWriteEndsBothWaysWithOneDebugLineOnlyWhenDebugIsOn) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    client = ScriptedConn();
    remote = ScriptedConn();
    told = Told();
    client.script.push_back({PatternBytes(3), {}});
    client.script.push_back({PatternBytes(3), {}});
    remote.silentAfterScript = true;
    remote.writeError = asio::error_code(asio::error::broken_pipe);
    settings.debug = DebugLog(debug);
    LogCapture capture;
    Relay();
    std::string log = capture.Drain();
    EXPECT_EQ(client.reads, 1);
    ExpectFinishedOnce();
    if (debug)
      EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[DEBUG\] \d{2}:\d{2}:\d{2} write: )" +
                                                   remote.writeError.message() + "\n")))
          << log;
    else
      EXPECT_EQ(log, "");
  }
}

// An error other than the end of the stream ends both ways at once, after the bytes that came
// with it went on.
TEST_F(TunnelTest, ReadErrorEndsBothWaysAtOnce) {
  client.script.push_back({PatternBytes(4), asio::error_code(asio::error::connection_reset)});
  remote.silentAfterScript = true;
  Relay();
  EXPECT_EQ(remote.written(), PatternBytes(4));
  EXPECT_EQ(remote.closeWrites, 0);
  ExpectFinishedOnce();
}

TEST_F(TunnelTest, DeadlinesAreArmedBeforeEveryWaitAndWriteOnlyWithReadTimeout) {
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), 300'000'000'000ns}) {
    SCOPED_TRACE(timeout.count());
    client = ScriptedConn();
    remote = ScriptedConn();
    client.script.push_back({PatternBytes(3), {}});
    client.script.push_back({PatternBytes(3), {}});
    settings.readTimeout = timeout;
    const Clock::time_point start = Clock::now();
    Relay();
    if (timeout == 0ns) {
      EXPECT_TRUE(client.readDeadlines.empty());
      EXPECT_TRUE(remote.writeDeadlines.empty());
      continue;
    }
    // Three waits: at the start and after each piece, which ended short.
    ASSERT_EQ(client.readDeadlines.size(), 3u);
    ASSERT_EQ(remote.writeDeadlines.size(), 2u);
    for (TimePoint t : client.readDeadlines)
      EXPECT_GE(t, start + timeout);
    for (TimePoint t : remote.writeDeadlines)
      EXPECT_GE(t, start + timeout);
  }
}

// Tunnels over real loopback connections: a client pair and a destination pair.
class TunnelOverTCPTest : public TunnelTest {
protected:
  // With sendBuffer, the tunnel's socket to the destination sends from a buffer that small.
  explicit TunnelOverTCPTest(int sendBuffer = 0) {
    test::TCPConnPair clientPair = test::MakeTCPConnPair(io);
    test::SocketPair remotePair = test::MakeSocketPair(io);
    if (sendBuffer > 0)
      remotePair.dialled.set_option(asio::socket_base::send_buffer_size(sendBuffer));
    clientPeer = std::move(clientPair.dialled);
    clientSide = std::move(clientPair.accepted);
    remoteSide = test::MakeTCPConn(std::move(remotePair.dialled));
    remotePeer = test::MakeTCPConn(std::move(remotePair.accepted));
  }

  void Start() { TunnelTest::Start(clientSide, remoteSide); }

  // Reads from c until its stream ends; the bytes and how it ended.
  static asio::awaitable<std::pair<std::vector<std::uint8_t>, Error>> ReadAll(Connection &c) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> b(16384);
    for (int i = 0; i < 100000; ++i) {
      IoResult r = co_await Read(c, b);
      all.insert(all.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err)
        co_return std::pair(std::move(all), std::move(r.err));
    }
    co_return std::pair(std::move(all), Error("still reading"));
  }

  std::unique_ptr<TCPConn> clientPeer; // the client program's end
  std::shared_ptr<Connection> clientSide;
  std::shared_ptr<Connection> remoteSide;
  std::unique_ptr<TCPConn> remotePeer; // the destination program's end
};

TEST_F(TunnelOverTCPTest, BurstArrivesWholeThenDestinationSeesEndOfStream) {
  const std::vector<std::uint8_t> burst = PatternBytes(100000);
  std::pair<std::vector<std::uint8_t>, Error> received;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*clientPeer, burst);
    clientPeer->CloseWrite();
  });
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> { received = co_await ReadAll(*remotePeer); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(received.first, burst);
  EXPECT_EQ(received.second.message(), "EOF");
  EXPECT_EQ(told.finished, 0) << "the way down is still open";
}

// Whole pieces may wait in the destination's socket for the next one; bytes followed by silence
// must still go at once. The parameter is the count of whole pieces.
class WholePiecesThenSilenceTest : public TunnelOverTCPTest,
                                   public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WholePiecesThenSilenceTest, ArriveAtOnce) {
  const std::vector<std::uint8_t> message = PatternBytes(GetParam() * leakyBufSize);
  std::vector<std::uint8_t> got(message.size());
  IoResult arrived;
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*clientPeer, message); // and then nothing, with the stream left open
    // Held back, they would wait for a kernel timer of 200 ms or more; what is left below that
    // is for a loaded machine.
    remotePeer->SetReadDeadline(Clock::now() + 150ms);
    arrived = co_await ReadFull(*remotePeer, got);
    clientPeer->Close();
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_FALSE(arrived.err) << arrived.err.message();
  EXPECT_EQ(got, message);
}

// The last of piecesPerTurn - 1 pieces is the one the tunnel holds when it yields its turn.
INSTANTIATE_TEST_SUITE_P(Pieces, WholePiecesThenSilenceTest,
                         ::testing::Values(1, 3, piecesPerTurn - 1));

// While nothing moves, neither way holds a buffer.
TEST_F(TunnelOverTCPTest, IdleTunnelHoldsNoBuffer) {
  ThreadContext::buffers().Put(ThreadContext::buffers().Get());
  const std::size_t idle = ThreadContext::buffers().idle();
  std::vector<std::uint8_t> got(50000);
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*clientPeer, PatternBytes(50000));
    co_await ReadFull(*remotePeer, got);
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(got, PatternBytes(50000));
  EXPECT_EQ(ThreadContext::buffers().idle(), idle);
}

TEST_F(TunnelOverTCPTest, DestinationClosingEndsTheTunnelOnceTheClientCloses) {
  std::pair<std::vector<std::uint8_t>, Error> atClient;
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*remotePeer, PatternBytes(7));
    remotePeer->Close();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    atClient = co_await ReadAll(*clientPeer);
    clientPeer->Close();
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(atClient.first, PatternBytes(7));
  EXPECT_EQ(atClient.second.message(), "EOF");
  io.restart();
  for (int i = 0; i < 100 && told.finished == 0; ++i)
    io.run_for(10ms);
  EXPECT_EQ(told.finished, 1);
}

TEST_F(TunnelOverTCPTest, ReadTimeoutEndsAnIdleTunnel) {
  settings.readTimeout = 200ms;
  std::pair<std::vector<std::uint8_t>, Error> atDestination;
  const Clock::time_point start = Clock::now();
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> { atDestination = co_await ReadAll(*remotePeer); });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_EQ(atDestination.second.message(), "EOF");
  EXPECT_EQ(told.finished, 1);
}

// A download from a client that sends nothing after its request: bytes moving one way keep the
// other way's read waiting past the time-out.
TEST_F(TunnelOverTCPTest, ReadTimeoutSparesATunnelBusyTheOtherWay) {
  settings.readTimeout = 200ms;
  std::pair<std::vector<std::uint8_t>, Error> atClient;
  Clock::time_point ended;
  const Clock::time_point start = Clock::now();
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) { // 10 pieces, 100 ms apart: 1 s in all
      co_await Write(*remotePeer, PatternBytes(100));
      co_await Sleep(100ms);
    }
    remotePeer->CloseWrite();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    atClient = co_await ReadAll(*clientPeer);
    ended = Clock::now();
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(atClient.first.size(), 1000u);
  EXPECT_EQ(atClient.second.message(), "EOF");
  EXPECT_GE(ended - start, 900ms);
  // Then nothing moves either way, and the time-out ends it.
  io.restart();
  for (int i = 0; i < 300 && told.finished == 0; ++i)
    io.run_for(10ms);
  EXPECT_EQ(told.finished, 1);
}

// A small send buffer, so that writes stall soon when the destination stops reading.
class StalledDestinationTest : public TunnelOverTCPTest {
protected:
  StalledDestinationTest() : TunnelOverTCPTest(4096) {}
};

TEST_F(StalledDestinationTest, ReadTimeoutAlsoBoundsWriteToDestinationThatDoesNotRead) {
  settings.readTimeout = 300ms;
  settings.debug = DebugLog(true);
  LogCapture capture;
  const std::vector<std::uint8_t> flood = PatternBytes(4 << 20);
  const Clock::time_point start = Clock::now();
  Start();
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*clientPeer, flood); // ends with an error once the tunnel closed
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(told.finished, 1);
  std::string log = capture.Drain();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[DEBUG\] \d{2}:\d{2}:\d{2} write: i/o timeout
)"))) << log;
}

} // namespace
} // namespace velkaro
