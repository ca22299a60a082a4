#include "velkaro/pipe.h"

#include <chrono>
#include <span>
#include <utility>

#include <asio/async_result.hpp>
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
// on without ever waiting, starving every other connection of its thread; after this many
// pieces it lets them have their turn.
constexpr int piecesPerTurn = 32;

// The write bound uses the same span as the reads, so a stalled peer ends a relay as soon as a
// silent one would.
void setWriteTimeout(Connection &c) {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout != std::chrono::nanoseconds::zero())
    c.SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
}

bool wouldBlock(const Error &err) { return err.code() == asio::error::would_block; }

// One relay. It runs until it must wait, then hands the connection itself as the handler of
// that wait, so an idle relay costs its buffer, this object and one pending wait.
class Relay final : public ReadyHandler, public std::enable_shared_from_this<Relay> {
public:
  Relay(asio::any_io_executor executor, Connection &src, Connection &dst,
        std::shared_ptr<Connection> keepSrc, std::shared_ptr<Connection> keepDst,
        std::function<void()> then)
      : executor_(std::move(executor)), src_(src), dst_(dst), keepSrc_(std::move(keepSrc)),
        keepDst_(std::move(keepDst)), then_(std::move(then)), buf_(leakyBuf.Get()) {}

  void Run();
  void OnReady(Error err) override;

private:
  // Writes what is left of the piece; false when the relay waits for dst or has ended.
  bool writePiece();
  void end();

  asio::any_io_executor executor_;
  Connection &src_;
  Connection &dst_;
  std::shared_ptr<Connection> keepSrc_;
  std::shared_ptr<Connection> keepDst_;
  std::function<void()> then_;
  Buffer buf_;
  std::span<const std::uint8_t> piece_; // read and not yet all taken by dst
  std::size_t taken_ = 0;
  Error readErr_; // came with the piece, so it ends the relay once the piece is out
  // A read that filled the whole buffer means the source has more at hand, so its write may
  // wait in dst for the next piece; once the source has nothing more, dst is pushed before the
  // relay waits, so no byte is held while nothing follows it.
  bool held_ = false;
  bool writing_ = false; // the pending wait is dst's
  int piecesThisTurn_ = 0;
};

void Relay::Run() {
  for (;;) {
    if (++piecesThisTurn_ == piecesPerTurn) {
      piecesThisTurn_ = 0;
      if (held_) {
        dst_.Push(); // nothing waits corked while other connections run
        held_ = false;
      }
      asio::post(executor_, [self = shared_from_this()] { self->Run(); });
      return;
    }
    SetReadTimeout(src_);
    IoResult read = src_.TryRead(buf_);
    if (wouldBlock(read.err)) {
      if (held_) {
        dst_.Push();
        held_ = false;
      }
      writing_ = false;
      src_.WaitReadable(shared_from_this());
      return;
    }
    readErr_ = std::move(read.err);
    if (read.n > 0) {
      setWriteTimeout(dst_);
      held_ = read.n == buf_.size() && !readErr_;
      piece_ = std::span(buf_).first(read.n);
      taken_ = 0;
      if (!writePiece())
        return;
    }
    if (readErr_) {
      end();
      return;
    }
  }
}

bool Relay::writePiece() {
  for (;;) {
    IoResult written = dst_.TryWrite(piece_.subspan(taken_), held_);
    taken_ += written.n;
    if (wouldBlock(written.err)) {
      writing_ = true;
      dst_.WaitWritable(shared_from_this());
      return false;
    }
    if (written.err) {
      Debug.Println("write:", written.err);
      end();
      return false;
    }
    if (taken_ == piece_.size())
      return true;
  }
}

void Relay::OnReady(Error err) {
  if (err) {
    if (writing_)
      Debug.Println("write:", err);
    end();
    return;
  }
  if (writing_) {
    if (!writePiece())
      return;
    if (readErr_) {
      end();
      return;
    }
  }
  Run();
}

void Relay::end() {
  leakyBuf.Put(std::move(buf_));
  dst_.Close();
  keepSrc_.reset();
  keepDst_.reset();
  if (then_)
    std::exchange(then_, nullptr)();
}

void startRelay(const asio::any_io_executor &executor, Connection &src, Connection &dst,
                std::shared_ptr<Connection> keepSrc, std::shared_ptr<Connection> keepDst,
                std::function<void()> then) {
  std::make_shared<Relay>(executor, src, dst, std::move(keepSrc), std::move(keepDst),
                          std::move(then))
      ->Run();
}

} // namespace

void PipeThenClose(const asio::any_io_executor &executor, std::shared_ptr<Connection> src,
                   std::shared_ptr<Connection> dst, std::function<void()> then) {
  Connection &from = *src;
  Connection &to = *dst;
  startRelay(executor, from, to, std::move(src), std::move(dst), std::move(then));
}

asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
      [&](auto handler) {
        // std::function wants a copyable callable; the task's handler only moves. Posted, as
        // the relay may end before the task has suspended.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        startRelay(executor, src, dst, nullptr, nullptr,
                   [shared] { asio::post(std::move(*shared)); });
      },
      asio::use_awaitable);
}

} // namespace velkaro
