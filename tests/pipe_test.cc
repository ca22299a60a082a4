/*
 * Exercises PipeThenClose, which copies from one connection to another until a read or write fails
 * and then closes the destination. The first tests run it between scripted in-memory connections,
 * where the exact reads, writes, deadlines and closes can be counted; the later ones run it over
 * loopback sockets, where stalls, end of stream and timeouts are real. In both, coroutines are
 * spawned on a shared task runner and nothing moves until it is run, so scripts, readTimeout and
 * Debug are set first. Those last two are process-wide, and the fixture puts them back after each
 * test.
 */
#include "velkaro/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/logcapture.h"
#include "support/socketpair.h"
#include "velkaro/leakybuf.h"
#include "velkaro/log.h"
#include "velkaro/readtimeout.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Since 13 * 256 is a multiple of 256, the first term alone would repeat every 256 bytes and give
// each 4096-byte piece the same content. The i / 241 term shifts that: byte 0 is 0, but byte 4096
// is 4096 / 241 = 16, so pieces that were swapped, lost or sent twice fail a comparison.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 241);
  return bytes;
}

using velkaro::testing::LogCapture;

// A connection whose reads play a script (each piece cut to the caller's buffer, then "EOF")
// and whose writes are recorded or fail.
class ScriptedConn final : public Connection {
public:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    // Handed out together with the last bytes of the piece, not after them; empty means that the
    // stream goes on.
    Error err;
  };
  std::deque<Piece> script;
  Error writeError;

  std::vector<std::vector<std::uint8_t>> writes;
  int reads = 0;
  int closes = 0;
  // Size of the shared buffer pool at the moment of the latest Close, which shows whether the
  // relay had already returned its buffer by then.
  std::size_t idleAtClose = 0;
  std::vector<TimePoint> readDeadlines;
  std::vector<TimePoint> writeDeadlines;

  // The relay reads and writes without waiting; the script never makes it wait.
  IoResult TryRead(Bytes b) override {
    ++reads;
    // A spent script reports end of stream on every further read, so a relay always comes to an
    // end and a test need not script the EOF itself.
    if (script.empty())
      return IoResult{0, errc::eof};
    Piece &piece = script.front();
    std::size_t n = std::min(b.size(), piece.bytes.size());
    std::copy_n(piece.bytes.begin(), n, b.begin());
    piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + n);
    // The rest of a cut piece stays at the front and its error is held back. A piece of 10000
    // bytes read through a 4096-byte buffer gives 4096, 4096 and then 1808 with the error. A piece
    // without bytes skips this and gives 0 with its error.
    if (!piece.bytes.empty())
      return IoResult{n, {}};
    IoResult r{n, std::move(piece.err)};
    script.pop_front();
    return r;
  }
  IoResult TryWrite(ConstBytes b, bool) override {
    // A failing write takes no bytes and leaves no record, so writes holds just what was accepted.
    if (writeError)
      return IoResult{0, writeError};
    writes.emplace_back(b.begin(), b.end());
    return IoResult{b.size(), {}};
  }
  // Calls the handler before returning, as the script has its answer ready at once.
  void AsyncRead(Bytes b, std::shared_ptr<ReadHandler> h) override { h->OnRead(TryRead(b)); }
  asio::awaitable<IoResult> Read(Bytes b) override { co_return TryRead(b); }
  asio::awaitable<IoResult> Write(ConstBytes b) override { co_return TryWrite(b, false); }
  Error Close() override {
    ++closes;
    idleAtClose = leakyBuf.idle();
    return {};
  }
  asio::ip::tcp::endpoint LocalAddr() const override { return {}; }
  asio::ip::tcp::endpoint RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint t) override {
    readDeadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    writeDeadlines.push_back(t);
    return {};
  }
};

class PipeTest : public ::testing::Test {
protected:
  // Done in the destructor so that it also happens when a failed ASSERT leaves the test body
  // early; otherwise a short timeout or debug output would carry over into the next test.
  ~PipeTest() override {
    readTimeout = savedTimeout_;
    Debug = DebugLog(false);
  }

  // Runs one relay over the scripted pair to its end.
  void Relay() {
    // The ASSERT below returns from this helper only: a test that calls it carries on with its own
    // checks after a failure here.
    tasks.Spawn([this]() -> asio::awaitable<void> { co_await PipeThenClose(src, dst); });
    ASSERT_TRUE(tasks.Run());
  }

  // Declared before tasks, which is built on it and must be destroyed first.
  asio::io_context io;
  test::Tasks tasks{io};
  ScriptedConn src;
  ScriptedConn dst;

private:
  // Read while the fixture is constructed, before a test body can change the timeout.
  std::chrono::nanoseconds savedTimeout_ = readTimeout.load();
};

TEST_F(PipeTest, BytesThatCameWithEndOfStreamAreWrittenThenOnlyDstIsClosed) {
  leakyBuf.Put(leakyBuf.Get()); // at least one idle buffer, so the count is exact
  const std::size_t idle = leakyBuf.idle();
  src.script.push_back({Pattern(5), errc::eof});
  Relay();
  ASSERT_EQ(dst.writes.size(), 1u);
  EXPECT_EQ(dst.writes[0], Pattern(5));
  // One read is enough because the end came with the bytes; a relay that dropped the error would
  // read again and count 2.
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(dst.closes, 1);
  EXPECT_EQ(src.closes, 0);
  EXPECT_EQ(dst.idleAtClose, idle); // the relay's buffer was back before dst closed
}

TEST_F(PipeTest, BurstIsPassedOnInPiecesOfOneBuffer) {
  const std::vector<std::uint8_t> burst = Pattern(10000);
  src.script.push_back({burst, {}});
  Relay();
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> joined;
  for (const std::vector<std::uint8_t> &write : dst.writes) {
    sizes.push_back(write.size());
    joined.insert(joined.end(), write.begin(), write.end());
  }
  // 10000 = 4096 + 4096 + 1808: each read is written out before the next, without gathering or
  // splitting.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(joined, burst);
  EXPECT_EQ(dst.closes, 1);
}

TEST_F(PipeTest, ReadWithoutBytesOrErrorJustReadsAgain) {
  // Zero bytes and no error is neither data nor an end, so it must cause no write and must not
  // stop the relay.
  src.script.push_back({{}, {}});
  src.script.push_back({Pattern(3), {}});
  Relay();
  ASSERT_EQ(dst.writes.size(), 1u);
  EXPECT_EQ(dst.writes[0], Pattern(3));
  // The empty read, the three bytes, and the EOF of the spent script.
  EXPECT_EQ(src.reads, 3);
}

// A relay whose source never makes it wait still lets the other tasks of its thread run.
TEST_F(PipeTest, BusyRelayLetsOtherTasksOfItsThreadRun) {
  constexpr int pieces = 1000;
  for (int i = 0; i < pieces; ++i)
    src.script.push_back({Pattern(4096), {}});
  // Stays -1 if the other task never runs, which the check for at least 0 tells apart from a run
  // before the first read.
  int readsWhenOtherRan = -1;
  tasks.Spawn([this]() -> asio::awaitable<void> { co_await PipeThenClose(src, dst); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    readsWhenOtherRan = src.reads;
    co_return;
  });
  ASSERT_TRUE(tasks.Run());
  // Yielding must not lose a piece: all 1000 still arrive.
  EXPECT_EQ(dst.writes.size(), static_cast<std::size_t>(pieces));
  EXPECT_GE(readsWhenOtherRan, 0);
  EXPECT_LT(readsWhenOtherRan, 100) << "the other task had to wait for the relay to end";
}

TEST_F(PipeTest, FailedWriteEndsRelayWithOneDebugLineOnlyWhenDebugIsOn) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    // New connections for each pass, since a run uses up the script and the counters must start
    // from zero.
    ScriptedConn from, to;
    from.script.push_back({Pattern(3), {}});
    // A second piece that must stay unread: the failed write ends the relay after a single read.
    from.script.push_back({Pattern(3), {}});
    to.writeError = asio::error_code(asio::error::broken_pipe);
    Debug = DebugLog(debug);
    LogCapture capture;
    tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(from, to); });
    ASSERT_TRUE(tasks.Run());
    std::string log = capture.Drain();
    EXPECT_EQ(from.reads, 1);
    EXPECT_EQ(to.closes, 1);
    // The match covers the whole captured log, so a second line would fail it too.
    if (debug)
      EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[DEBUG\] \d{2}:\d{2}:\d{2} write: )" +
                                                   to.writeError.message() + "\n")))
          << log;
    else
      EXPECT_EQ(log, "");
  }
}

TEST_F(PipeTest, DeadlinesAreArmedBeforeEveryReadAndWriteOnlyWithReadTimeout) {
  // Zero means no deadlines at all. The other value is 300 seconds, long enough not to expire
  // during the test.
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), 300'000'000'000ns}) {
    SCOPED_TRACE(timeout.count());
    ScriptedConn from, to;
    from.script.push_back({Pattern(3), {}});
    from.script.push_back({Pattern(3), {}});
    readTimeout = timeout;
    // Taken before the relay starts, so a deadline set later as now plus timeout cannot fall below
    // start + timeout.
    const Clock::time_point start = Clock::now();
    tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(from, to); });
    ASSERT_TRUE(tasks.Run());
    ASSERT_EQ(from.reads, 3);
    if (timeout == 0ns) {
      EXPECT_TRUE(from.readDeadlines.empty());
      EXPECT_TRUE(to.writeDeadlines.empty());
      continue;
    }
    // Two pieces and the EOF make three reads but only two writes, each with a deadline of its
    // own.
    ASSERT_EQ(from.readDeadlines.size(), 3u);
    ASSERT_EQ(to.writeDeadlines.size(), 2u);
    for (TimePoint t : from.readDeadlines)
      EXPECT_GE(t, start + timeout);
    for (TimePoint t : to.writeDeadlines)
      EXPECT_GE(t, start + timeout);
  }
}

// Two relays over real loopback connections: a client pair and a destination pair.
class PipeOverTCPTest : public PipeTest {
protected:
  PipeOverTCPTest() {
    test::TCPConnPair client = test::MakeTCPConnPair(io);
    // Plain sockets rather than finished connections, so that the option can be set before TCPConn
    // takes the socket over.
    test::SocketPair remote = test::MakeSocketPair(io);
    // A small send buffer, so that writes stall soon when the destination stops reading.
    remote.dialled.set_option(asio::socket_base::send_buffer_size(4096));
    clientPeer = std::move(client.dialled);
    clientSide = std::move(client.accepted);
    remoteSide = std::make_shared<TCPConn>(std::move(remote.dialled));
    remotePeer = std::make_unique<TCPConn>(std::move(remote.accepted));
  }

  // Reads from c until its stream ends; the bytes and how it ended.
  static asio::awaitable<std::pair<std::vector<std::uint8_t>, Error>> ReadAll(Connection &c) {
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> b(4096);
    // Bounds a stream that keeps delivering without end; a silent one is bounded by the time limit
    // of the task runner instead.
    for (int i = 0; i < 100000; ++i) {
      IoResult r = co_await c.Read(b);
      // Appended before the error is looked at, because the last bytes may arrive together with
      // it.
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

TEST_F(PipeOverTCPTest, BurstArrivesWholeThenDestinationSeesEndOfStream) {
  const std::vector<std::uint8_t> burst = Pattern(10000);
  std::pair<std::vector<std::uint8_t>, Error> received;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await clientPeer->Write(burst);
    clientPeer->Close();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(*clientSide, *remoteSide); });
  // Returns only at the end of the stream, so the run cannot finish unless the relay closes
  // remoteSide.
  tasks.Spawn([&]() -> asio::awaitable<void> { received = co_await ReadAll(*remotePeer); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(received.first, burst);
  EXPECT_EQ(received.second.message(), "EOF");
}

// Whole pieces may wait in the destination's socket for the next one; bytes followed by silence
// must still go at once. The parameter is the count of whole 4096-byte pieces.
class WholePiecesThenSilenceTest : public PipeOverTCPTest,
                                   public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WholePiecesThenSilenceTest, ArriveAtOnce) {
  // An exact multiple of 4096 with no short tail: a parameter of 3 gives 12288 bytes.
  const std::vector<std::uint8_t> message = Pattern(GetParam() * 4096);
  std::vector<std::uint8_t> got(message.size());
  IoResult arrived;
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(*clientSide, *remoteSide); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await clientPeer->Write(message); // and then nothing, with the stream left open
    // Held back, they would wait for a kernel timer of 200 ms or more.
    remotePeer->SetReadDeadline(Clock::now() + 100ms);
    arrived = co_await ReadFull(*remotePeer, got);
    // Lets the relay read its end and finish. It has to follow ReadFull, as an earlier close could
    // push out held-back bytes and hide the delay.
    clientPeer->Close();
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_FALSE(arrived.err) << arrived.err.message();
  EXPECT_EQ(got, message);
}

// The last of piecesPerTurn - 1 pieces is the one the relay holds when it yields its turn.
INSTANTIATE_TEST_SUITE_P(Pieces, WholePiecesThenSilenceTest,
                         ::testing::Values(1, 3, piecesPerTurn - 1));

TEST_F(PipeOverTCPTest, RelayPairEndsTogetherWhenDestinationCloses) {
  std::pair<std::vector<std::uint8_t>, Error> atClient;
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(*clientSide, *remoteSide); });
  // The opposite direction. It reads the destination's end and closes clientSide, which ends the
  // first relay's read as well; no task closes clientPeer, so the run finishes only if this chain
  // works.
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await PipeThenClose(*remoteSide, *clientSide); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await remotePeer->Write(Pattern(7));
    remotePeer->Close();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { atClient = co_await ReadAll(*clientPeer); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(atClient.first, Pattern(7));
  EXPECT_EQ(atClient.second.message(), "EOF");
}

TEST_F(PipeOverTCPTest, ReadTimeoutEndsRelayFromSilentSource) {
  readTimeout = 200ms;
  std::pair<std::vector<std::uint8_t>, Error> atDestination;
  Clock::time_point start = Clock::now(), ended;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await PipeThenClose(*clientSide, *remoteSide);
    ended = Clock::now();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { atDestination = co_await ReadAll(*remotePeer); });
  // The limit of 5 s turns a relay that never ends into a failure, while the 3 s below leaves a
  // slow machine ample room over the 200 ms timeout.
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_LT(ended - start, 3s);
  EXPECT_EQ(atDestination.second.message(), "EOF");
  // Kept open until now so that only the timeout could have ended the relay.
  clientPeer->Close();
}

TEST_F(PipeOverTCPTest, ReadTimeoutAlsoBoundsWriteToDestinationThatDoesNotRead) {
  readTimeout = 300ms;
  Debug = DebugLog(true);
  LogCapture capture;
  // 4 << 20 is 4194304 bytes, far beyond the small send buffer, and remotePeer never reads, so the
  // relay gets stuck in a write.
  const std::vector<std::uint8_t> flood = Pattern(4 << 20);
  Clock::time_point start = Clock::now(), ended;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await PipeThenClose(*clientSide, *remoteSide);
    ended = Clock::now();
    clientPeer->Close(); // ends the flood if it still waits
  });
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await clientPeer->Write(flood); });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_LT(ended - start, 3s);
  std::string log = capture.Drain();
  // The word "write" matters: it shows that the deadline of the write expired, not that of a read
  // from the client.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[DEBUG\] \d{2}:\d{2}:\d{2} write: i/o timeout
)"))) << log;
}

} // namespace
} // namespace velkaro
