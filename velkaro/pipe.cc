#include "velkaro/pipe.h"

#include <chrono>
#include <span>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro/config.h"
#include "velkaro/leakybuf.h"
#include "velkaro/log.h"

namespace velkaro {

void SetReadTimeout(Connection &c) {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout != std::chrono::nanoseconds::zero())
    c.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
}

namespace {

// A source that always has data and a destination that always has room would let a relay run
// on without ever suspending, starving every other connection of its thread; after this many
// pieces it lets them have their turn.
constexpr int piecesPerTurn = 32;

// The write bound uses the same span as the reads, so a stalled peer ends a relay as soon as a
// silent one would.
void setWriteTimeout(Connection &c) {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout != std::chrono::nanoseconds::zero())
    c.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
}

// The relay itself. keepSrc and keepDst, when given, hold the connections for as long as it
// runs; forwarding to this one coroutine costs a spawned relay no second frame.
asio::awaitable<void> pipe(Connection &src, Connection &dst,
                           [[maybe_unused]] std::shared_ptr<Connection> keepSrc,
                           [[maybe_unused]] std::shared_ptr<Connection> keepDst) {
  Buffer buf = leakyBuf.Get();
  // A read that filled the whole buffer means the source has more at hand, so its write may
  // wait in dst for the next piece; once the source has nothing more, dst is pushed before the
  // relay waits, so no byte is held while nothing follows it.
  bool held = false;
  int piecesThisTurn = 0;
  for (;;) {
    if (++piecesThisTurn == piecesPerTurn) {
      piecesThisTurn = 0;
      if (held) {
        dst.Push(); // nothing waits corked while other connections run
        held = false;
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    SetReadTimeout(src);
    IoResult read = held ? src.TryRead(buf) : IoResult{};
    if (!held || read.err.code() == asio::error::would_block) {
      if (held) {
        dst.Push();
        held = false;
      }
      read = co_await src.Read(buf);
    }
    if (read.n > 0) {
      setWriteTimeout(dst);
      held = read.n == buf.size() && !read.err;
      std::span piece = std::span(buf).first(read.n);
      IoResult written;
      if (held)
        written = co_await dst.WriteMore(piece);
      else
        written = co_await dst.Write(piece);
      if (written.err) {
        Debug.Println("write:", written.err);
        break;
      }
    }
    if (read.err)
      break;
  }
  leakyBuf.Put(std::move(buf));
  dst.Close();
}

} // namespace

asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst) {
  return pipe(src, dst, nullptr, nullptr);
}

asio::awaitable<void> PipeThenClose(std::shared_ptr<Connection> src,
                                    std::shared_ptr<Connection> dst) {
  Connection &from = *src;
  Connection &to = *dst;
  return pipe(from, to, std::move(src), std::move(dst));
}

} // namespace velkaro
