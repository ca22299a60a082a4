/*
 * Drives TCPConn over real loopback connections: reads, writes, closing, deadlines and readiness
 * waits. A test spawns coroutines that store their results in its local variables, calls Run to
 * drive io until they have ended, and only then checks the results. Everything shares one thread
 * and one io_context, so coroutines interleave only where they suspend, and short sleeps give the
 * others and the kernel time to reach a known state. Locals captured by reference must outlive the
 * Run that finishes their tasks.
 */
#include "velkaro/tcpconn.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/readstyle.h"
#include "support/socketpair.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PatternBytes;
using test::Sleep;

// Gives each test a fresh connected pair, server being the accepted end and client the dialled
// one.
class TCPConnTest : public ::testing::Test {
protected:
  TCPConnTest() {
    test::SocketPair sockets = test::MakeSocketPair(io);
    // A small send buffer, so that a peer that does not read stalls the server's writes soon.
    sockets.accepted.set_option(asio::socket_base::send_buffer_size(4096));
    // The socket is moved away here, so its options have to be set before this.
    server = test::MakeTCPConn(std::move(sockets.accepted));
    client = test::MakeTCPConn(std::move(sockets.dialled));
  }

  // Declared first and so destroyed last: the connections' sockets and tasks refer to it.
  asio::io_context io;
  test::Tasks tasks{io};
  std::unique_ptr<TCPConn> server;
  std::unique_ptr<TCPConn> client;
};

TEST_F(TCPConnTest, LargeWriteArrivesWholeAndInOrder) {
  // 1 MiB is far more than the small send buffer holds, so Write has to wait for room many times
  // while the other task drains the connection. Run one after the other, the two could not finish.
  const std::vector<std::uint8_t> sent = PatternBytes(1 << 20);
  std::vector<std::uint8_t> received(sent.size());
  IoResult written, read;
  tasks.Spawn([&]() -> asio::awaitable<void> { written = co_await Write(*server, sent); });
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await ReadFull(*client, received); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(written.n, sent.size());
  EXPECT_FALSE(written.err);
  EXPECT_FALSE(read.err) << read.err.message();
  EXPECT_EQ(received, sent);
}

// Bytes sent before a close must arrive first, and the end only after them.
TEST_F(TCPConnTest, ReadAfterPeerClosedReportsEOF) {
  std::vector<std::uint8_t> b(16);
  IoResult first, second;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Write(*client, PatternBytes(5));
    client->Close();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    // Asking for all 5 bytes gathers them even if they come in pieces, so the next Read can meet
    // nothing but the end.
    first = co_await ReadAtLeast(*server, b, 5);
    second = co_await Read(*server, b);
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_EQ(first.n, 5u);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(second.n, 0u);
  EXPECT_EQ(second.err.message(), "EOF");
}

TEST_F(TCPConnTest, ReadAtLeastRefusesBufferShorterThanItsMinimum) {
  std::vector<std::uint8_t> b(4);
  IoResult read;
  // Nobody writes, so a read that started waiting instead of refusing at once would hold Run until
  // its bound and fail the test.
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await ReadAtLeast(*server, b, 5); });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.n, 0u);
  EXPECT_EQ(read.err.message(), "short buffer");
}

TEST_F(TCPConnTest, CloseFailsPendingReadAndWriteAtOnceAndKeepsAddresses) {
  // Taken while the socket is open, to compare with what the connection answers once it is closed.
  const asio::ip::tcp::endpoint local = server->LocalAddr();
  const asio::ip::tcp::endpoint remote = server->RemoteAddr();
  ASSERT_EQ(local.address().to_string(), "127.0.0.1");
  ASSERT_EQ(remote, client->LocalAddr());

  std::vector<std::uint8_t> b(16);
  const std::vector<std::uint8_t> big = PatternBytes(4 << 20); // more than the kernel will buffer
  IoResult read, written;
  Clock::time_point closedAt, readEnded, writeEnded;
  // The client never sends, so this read can end only through Close.
  tasks.Spawn([&]() -> asio::awaitable<void> {
    read = co_await Read(*server, b);
    readEnded = Clock::now();
  });
  // The client never reads either, so this write stalls with part of big accepted; the count it
  // returns must stay below 4 MiB even though it fails.
  tasks.Spawn([&]() -> asio::awaitable<void> {
    written = co_await Write(*server, big);
    writeEnded = Clock::now();
  });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    // Gives both operations time to become pending, so that Close has to wake them rather than
    // meet them before they start.
    co_await Sleep(50ms);
    closedAt = Clock::now();
    // Close returns an error value, and false means there was none.
    EXPECT_FALSE(server->Close());
    server->Close(); // a second Close is harmless
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_TRUE(read.err);
  EXPECT_EQ(read.n, 0u);
  EXPECT_TRUE(written.err);
  EXPECT_LT(written.n, big.size());
  EXPECT_LT(readEnded - closedAt, 1s);
  EXPECT_LT(writeEnded - closedAt, 1s);
  EXPECT_EQ(server->LocalAddr(), local);
  EXPECT_EQ(server->RemoteAddr(), remote);

  // A read begun after Close must fail as well, not wait for bytes that cannot come.
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await Read(*server, b); });
  ASSERT_TRUE(tasks.Run());
  EXPECT_TRUE(read.err);
}

// A write to a reset connection raises SIGPIPE unless the writer suppresses it, and that would end
// the whole test process. Reaching the last check is therefore part of the test.
TEST_F(TCPConnTest, WriteToClosedPeerFailsWithoutSignal) {
  client->Close();
  const std::vector<std::uint8_t> chunk = PatternBytes(4096);
  IoResult written;
  tasks.Spawn([&]() -> asio::awaitable<void> {
    // The first writes may still be accepted before the peer's reset comes back.
    for (int i = 0; i < 200 && !written.err; ++i) {
      // Each round overwrites written, and the loop ends at the first error. Up to 200 rounds with
      // a pause of 1 ms leave the reset at least 200 ms to arrive.
      written = co_await Write(*server, chunk);
      co_await Sleep(1ms);
    }
  });
  ASSERT_TRUE(tasks.Run());
  EXPECT_TRUE(written.err);
}

// One way to set a read deadline. fromNow is added to the clock at the moment of setting, so a
// negative value gives a deadline that has already passed.
struct DeadlineCase {
  const char *name;
  Clock::duration fromNow; // where the read deadline is put
  bool whilePending;       // set after the read began waiting, not before
};

class ReadDeadlineTest
    : public TCPConnTest,
      public ::testing::WithParamInterface<std::tuple<DeadlineCase, test::ReadStyle>> {};

// Each case runs with both read styles. The client stays silent in the first half, so only the
// deadline can end the read; the second half shows that the time-out did no lasting harm to the
// connection.
TEST_P(ReadDeadlineTest, PendingReadTimesOut) {
  const auto &[c, style] = GetParam();
  std::vector<std::uint8_t> b(16);
  IoResult read;
  Clock::time_point start = Clock::now(), ended;
  if (!c.whilePending)
    server->SetReadDeadline(Clock::now() + c.fromNow);
  // With a deadline set beforehand, the read starts under it; otherwise it starts with none and
  // would wait for ever.
  tasks.Spawn([&, style = style]() -> asio::awaitable<void> {
    read = co_await test::ReadOnce(*server, b, style);
    ended = Clock::now();
  });
  if (c.whilePending)
    tasks.Spawn([&]() -> asio::awaitable<void> {
      // By now the read is waiting, so the new deadline must reach a wait already in progress; for
      // PastWhilePending it must end that wait at once.
      co_await Sleep(20ms);
      server->SetReadDeadline(Clock::now() + c.fromNow);
    });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.n, 0u);
  EXPECT_EQ(read.err.message(), "i/o timeout");
  EXPECT_TRUE(read.err == errc::timeout);
  // The latest deadline falls about 120 ms after start, so 3 seconds leaves room for a slow
  // machine and still catches a read that missed its deadline.
  EXPECT_LT(ended - start, 3s);

  // The deadline bounds waiting only: once moved away, the connection reads again.
  server->SetReadDeadline({});
  // The empty time point just set stands for no deadline, not for a moment long past, so the read
  // below may wait for these 3 bytes.
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await Write(*client, PatternBytes(3)); });
  tasks.Spawn([&, style = style]() -> asio::awaitable<void> {
    read = co_await test::ReadOnce(*server, b, style);
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.n, 3u);
  EXPECT_FALSE(read.err);
  server->Close();
  ASSERT_TRUE(tasks.Run(5s));
}

// Four deadline cases times two read styles make eight tests. GoogleTest needs a distinct name for
// each, so the case name and the style name are joined.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, ReadDeadlineTest,
    ::testing::Combine(::testing::Values(DeadlineCase{"PastBeforeRead", -1s, false},
                                         DeadlineCase{"PastWhilePending", -1s, true},
                                         DeadlineCase{"SoonBeforeRead", 100ms, false},
                                         DeadlineCase{"SoonWhilePending", 100ms, true}),
                       ::testing::Values(test::ReadStyle::Task, test::ReadStyle::Handler)),
    [](const ::testing::TestParamInfo<ReadDeadlineTest::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) +
             test::ReadStyleName(std::get<1>(info.param));
    });

// A wait queued without re-registering the socket must still see what is already there: bytes
// or the peer's end that came while nothing waited, before any read, or right behind bytes a
// short read took.
TEST_F(TCPConnTest, ReadinessWaitsSeeEveryByteAndEveryEnd) {
  // What happens to the connection before WaitReadable is called.
  enum class Before {
    Nothing,
    BytesInTheSameTurn,
    BytesWhileNothingWaited,
    EndWhileNothingWaited,
    BytesBeforeAnyRead,
    BytesTakenThenEnd,
    BytesTakenThenMore
  };
  struct Case {
    const char *name;
    Before before;
    std::size_t expected; // what the read after the wait brings; 0: the end
  };
  for (const Case c :
       {Case{"bytes after would_block", Before::Nothing, 5},
        Case{"bytes right behind would_block", Before::BytesInTheSameTurn, 5},
        Case{"bytes that came after would_block while nothing waited",
             Before::BytesWhileNothingWaited, 5},
        Case{"end that came after would_block while nothing waited", Before::EndWhileNothingWaited,
             0},
        Case{"bytes there before any read", Before::BytesBeforeAnyRead, 5},
        Case{"end behind bytes a short read took", Before::BytesTakenThenEnd, 0},
        Case{"more behind bytes a short read took", Before::BytesTakenThenMore, 3}}) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since some cases shut down one direction and readiness left over
    // from one case must not reach the next.
    test::SocketPair sockets = test::MakeSocketPair(io);
    std::unique_ptr<TCPConn> near = test::MakeTCPConn(std::move(sockets.accepted));
    std::unique_ptr<TCPConn> far = test::MakeTCPConn(std::move(sockets.dialled));
    std::vector<std::uint8_t> b(64);
    // Starts as an error, so a wait that never ended cannot pass for a successful one.
    Error waited = Error(std::string("not ended"));
    IoResult after;
    tasks.Spawn([&]() -> asio::awaitable<void> {
      switch (c.before) {
      case Before::BytesTakenThenEnd:
      case Before::BytesTakenThenMore:
        // The 5 bytes do not fill the 64-byte buffer, so TryRead comes back short. In the first of
        // these cases the end is already queued behind the bytes at that moment; in the second, 3
        // more bytes follow after the read.
        co_await Write(*far, PatternBytes(5));
        if (c.before == Before::BytesTakenThenEnd)
          far->CloseWrite();
        co_await Sleep(20ms); // epoll has seen the edge of all of it by then
        EXPECT_EQ(near->TryRead(b).n, 5u);
        if (c.before == Before::BytesTakenThenMore) {
          co_await Write(*far, PatternBytes(3));
          co_await Sleep(20ms);
        }
        break;
      case Before::BytesWhileNothingWaited:
      case Before::EndWhileNothingWaited:
        // would_block shows that the socket is empty. What comes next arrives while no wait is
        // queued, and the later wait must still notice it.
        EXPECT_TRUE(WouldBlock(near->TryRead(b).err));
        if (c.before == Before::BytesWhileNothingWaited)
          co_await Write(*far, PatternBytes(5));
        else
          far->CloseWrite();
        co_await Sleep(20ms);
        break;
      case Before::BytesBeforeAnyRead:
        co_await Write(*far, PatternBytes(5));
        co_await Sleep(20ms);
        break;
      case Before::Nothing:
      case Before::BytesInTheSameTurn:
        EXPECT_TRUE(WouldBlock(near->TryRead(b).err));
        // TryWrite does not suspend, so io gets no turn between would_block and the wait below.
        if (c.before == Before::BytesInTheSameTurn) {
          EXPECT_EQ(far->TryWrite(PatternBytes(5), false).n, 5u);
        }
        break;
      }
      // The wait only reports readiness; the TryRead after it must then bring the bytes or the end
      // without blocking.
      waited = co_await WaitReadable(*near);
      after = near->TryRead(b);
    });
    // Only here does the wait begin with nothing to find: the bytes follow about 20 ms later from
    // a second task, so it really has to suspend.
    if (c.before == Before::Nothing)
      tasks.Spawn([&]() -> asio::awaitable<void> {
        co_await Sleep(20ms);
        co_await Write(*far, PatternBytes(5));
      });
    ASSERT_TRUE(tasks.Run(5s));
    EXPECT_FALSE(waited) << waited.message();
    EXPECT_EQ(after.n, c.expected);
    // Zero bytes alone could also mean would_block, so the end is told apart by its error.
    if (c.expected == 0) {
      EXPECT_EQ(after.err.message(), "EOF");
    }
  }
}

TEST_F(TCPConnTest, WriteWaitAfterAFullSocketEndsOnceThePeerReads) {
  const std::vector<std::uint8_t> chunk = PatternBytes(65536);
  std::size_t sent = 0;
  // Fills the connection while the client reads nothing. The bound of 1000 rounds, 65,536,000
  // bytes, keeps the loop finite.
  for (int i = 0; i < 1000; ++i) {
    IoResult r = server->TryWrite(chunk, false);
    // Added before the error is looked at, so that sent covers whatever each call took.
    sent += r.n;
    if (WouldBlock(r.err))
      break;
    ASSERT_FALSE(r.err) << r.err.message();
  }
  Error waited = Error(std::string("not ended"));
  // Exactly as long as what was accepted, so ReadFull ends once it has it all; one byte more would
  // leave it waiting, as nothing else is written.
  std::vector<std::uint8_t> drained(sent);
  tasks.Spawn([&]() -> asio::awaitable<void> { waited = co_await WaitWritable(*server); });
  tasks.Spawn([&]() -> asio::awaitable<void> { co_await ReadFull(*client, drained); });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_FALSE(waited) << waited.message();
}

// A deadline bounds waiting: bytes already there when it has passed are still delivered.
TEST_F(TCPConnTest, BytesThereOutliveAPassedDeadline) {
  for (test::ReadStyle style : {test::ReadStyle::Task, test::ReadStyle::Handler}) {
    SCOPED_TRACE(test::ReadStyleName(style));
    std::vector<std::uint8_t> b(16);
    IoResult read;
    tasks.Spawn([&]() -> asio::awaitable<void> {
      co_await Write(*client, PatternBytes(5));
      co_await Sleep(20ms); // in the server's socket by then
      // The deadline moves into the past only once the bytes are there, so the read finds them
      // without waiting. In the second round the passed deadline of the first is still set when
      // the bytes arrive, and it must not matter either.
      server->SetReadDeadline(Clock::now() - 1s);
      read = co_await test::ReadOnce(*server, b, style);
    });
    ASSERT_TRUE(tasks.Run(5s));
    EXPECT_EQ(read.n, 5u);
    EXPECT_FALSE(read.err) << read.err.message();
  }
}

TEST_F(TCPConnTest, DeadlineMovedLaterKeepsReadAlive) {
  std::vector<std::uint8_t> b(16);
  IoResult read;
  // If this first deadline still counted after the move, the read would end at about 100 ms with a
  // time-out and no bytes. The data comes only at about 330 ms, well inside the new deadline.
  server->SetReadDeadline(Clock::now() + 100ms);
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await Read(*server, b); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Sleep(30ms);
    server->SetReadDeadline(Clock::now() + 5s);
    co_await Sleep(300ms); // well past the first deadline
    co_await Write(*client, PatternBytes(4));
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.n, 4u);
  EXPECT_FALSE(read.err) << read.err.message();
  server->Close();
  ASSERT_TRUE(tasks.Run(5s));
}

TEST_F(TCPConnTest, WriteDeadlineEndsWriteToPeerThatDoesNotRead) {
  const std::vector<std::uint8_t> big = PatternBytes(4 << 20);
  IoResult written;
  Clock::time_point start = Clock::now(), ended;
  // The client never reads, so the write takes what the kernel will buffer and then waits until
  // this deadline ends it. The count must report that part: more than 0 bytes, fewer than 4 MiB.
  server->SetWriteDeadline(Clock::now() + 200ms);
  tasks.Spawn([&]() -> asio::awaitable<void> {
    written = co_await Write(*server, big);
    ended = Clock::now();
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(written.err.message(), "i/o timeout");
  EXPECT_GT(written.n, 0u);
  EXPECT_LT(written.n, big.size());
  EXPECT_LT(ended - start, 3s);
  server->Close();
  ASSERT_TRUE(tasks.Run(5s));
}

// The two directions have separate deadlines. The read times out at about 100 ms while the 2 MiB
// write is stalled on the same socket, and the write must still complete once the client starts to
// drain at about 300 ms.
TEST_F(TCPConnTest, ReadTimeoutLeavesPendingWriteWaiting) {
  const std::vector<std::uint8_t> sent = PatternBytes(2 << 20);
  std::vector<std::uint8_t> received(sent.size());
  std::vector<std::uint8_t> b(16);
  IoResult read, written, drained;
  server->SetReadDeadline(Clock::now() + 100ms);
  tasks.Spawn([&]() -> asio::awaitable<void> { read = co_await Read(*server, b); });
  tasks.Spawn([&]() -> asio::awaitable<void> { written = co_await Write(*server, sent); });
  tasks.Spawn([&]() -> asio::awaitable<void> {
    co_await Sleep(300ms); // the read has timed out by now, the write still waits
    drained = co_await ReadFull(*client, received);
  });
  ASSERT_TRUE(tasks.Run(5s));
  EXPECT_EQ(read.err.message(), "i/o timeout");
  EXPECT_FALSE(written.err) << written.err.message();
  EXPECT_EQ(written.n, sent.size());
  EXPECT_EQ(received, sent);
}

// A deadline set while nothing waits is a store: no timer runs for it, before or after the end.
TEST_F(TCPConnTest, DeadlinesWithoutAWaitLeaveNothingOnIo) {
  // An hour is far beyond the 2 seconds of run_for, so a timer started for one of these deadlines
  // would still be pending when that returns.
  server->SetReadDeadline(Clock::now() + 1h);
  client->SetReadDeadline(Clock::now() + 1h);
  client->SetWriteDeadline(Clock::now() + 1h);
  server->Close();
  client.reset(); // gone without Close
  io.run_for(2s);
  // An io_context stops by itself when it runs out of work, whereas run_for reaching its limit
  // with work left does not stop it. True here therefore means that neither the closed connection
  // nor the destroyed one left anything queued.
  EXPECT_TRUE(io.stopped());
}

} // namespace
} // namespace velkaro
