#include "velkaro/pipe.h"

#include <chrono>
#include <optional>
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

namespace {

// Now plus readTimeout; none when readTimeout is 0.
std::optional<TimePoint> timeoutFromNow() {
  std::chrono::nanoseconds timeout = readTimeout.load(std::memory_order_relaxed);
  if (timeout == std::chrono::nanoseconds::zero())
    return std::nullopt;
  return std::chrono::steady_clock::now() + timeout;
}

// The write bound uses the same span as the reads, so a stalled peer ends a relay as soon as a
// silent one would.
void setWriteTimeout(Connection &c) {
  if (std::optional<TimePoint> deadline = timeoutFromNow())
    c.SetWriteDeadline(*deadline);
}

bool wouldBlock(const Error &err) { return err.code() == asio::error::would_block; }

// One relay. It runs until it must wait, then hands itself to the connection as the handler of
// that wait, so an idle relay costs its buffer, this object and one pending read.
class Relay final : public ReadHandler,
                    public ReadyHandler,
                    public std::enable_shared_from_this<Relay> {
public:
  Relay(asio::any_io_executor executor, Connection &src, Connection &dst,
        std::shared_ptr<Connection> keepSrc, std::shared_ptr<Connection> keepDst,
        std::function<void()> then, std::shared_ptr<Counter> relayed)
      : executor_(std::move(executor)), src_(src), dst_(dst), keepSrc_(std::move(keepSrc)),
        keepDst_(std::move(keepDst)), then_(std::move(then)), relayed_(std::move(relayed)),
        buf_(leakyBuf.Get()) {}

  void Run();
  void OnRead(IoResult read) override;
  // dst can take bytes again.
  void OnReady(Error err) override;

private:
  // Passes on what a read brought; false when the relay now waits for dst or has ended.
  bool take(IoResult read);
  // Writes what is left of the piece; false when the relay now waits for dst or has ended.
  bool writePiece();
  void end();

  asio::any_io_executor executor_;
  Connection &src_;
  Connection &dst_;
  std::shared_ptr<Connection> keepSrc_;
  std::shared_ptr<Connection> keepDst_;
  std::function<void()> then_;
  std::shared_ptr<Counter> relayed_;
  Buffer buf_;
  std::span<const std::uint8_t> piece_; // read and not yet all taken by dst
  std::size_t taken_ = 0;
  bool readEnded_ = false; // the read that brought the piece failed or ended the stream
  // A read that filled the whole buffer means the source has more at hand, so its write may
  // wait in dst for the next piece; once the source has nothing more, dst is pushed before the
  // relay waits, so no byte is held while nothing follows it.
  bool held_ = false;
  int piecesThisTurn_ = 0;
};

void Relay::Run() {
  for (;;) {
    if (++piecesThisTurn_ == piecesPerTurn) {
      piecesThisTurn_ = 0;
      // A held tail stays held over the yield: the last read filled the buffer, so more is
      // likely at hand, and the next turn adds to the tail or pushes it. Pushing here cost a
      // partial segment and a system call every turn of a bulk stream.
      asio::post(executor_, [self = shared_from_this()] { self->Run(); });
      return;
    }
    SetReadTimeout(src_);
    if (held_) {
      // Whether the source has more decides the push, so this read must not wait.
      IoResult read = src_.TryRead(buf_);
      if (!wouldBlock(read.err)) {
        if (!take(std::move(read)))
          return;
        continue;
      }
      dst_.Push();
      held_ = false;
    }
    src_.AsyncRead(buf_, shared_from_this());
    return;
  }
}

void Relay::OnRead(IoResult read) {
  if (take(std::move(read)))
    Run();
}

bool Relay::take(IoResult read) {
  readEnded_ = static_cast<bool>(read.err);
  if (read.n > 0) {
    setWriteTimeout(dst_);
    held_ = read.n == buf_.size() && !readEnded_;
    piece_ = std::span(buf_).first(read.n);
    taken_ = 0;
    if (!writePiece())
      return false;
  }
  if (readEnded_) {
    end();
    return false;
  }
  return true;
}

bool Relay::writePiece() {
  for (;;) {
    IoResult written = dst_.TryWrite(piece_.subspan(taken_), held_);
    taken_ += written.n;
    if (relayed_ != nullptr)
      relayed_->Add(written.n);
    if (wouldBlock(written.err)) {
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
    Debug.Println("write:", err);
    end();
    return;
  }
  if (!writePiece())
    return;
  if (readEnded_) {
    end();
    return;
  }
  Run();
}

void Relay::end() {
  leakyBuf.Put(std::move(buf_));
  dst_.Close();
  keepSrc_.reset();
  keepDst_.reset();
  relayed_.reset();
  if (then_)
    std::exchange(then_, nullptr)();
}

void startRelay(const asio::any_io_executor &executor, Connection &src, Connection &dst,
                std::shared_ptr<Connection> keepSrc, std::shared_ptr<Connection> keepDst,
                std::function<void()> then, std::shared_ptr<Counter> relayed) {
  std::make_shared<Relay>(executor, src, dst, std::move(keepSrc), std::move(keepDst),
                          std::move(then), std::move(relayed))
      ->Run();
}

} // namespace

void SetReadTimeout(Connection &c) {
  if (std::optional<TimePoint> deadline = timeoutFromNow())
    c.SetReadDeadline(*deadline);
}

void PipeThenClose(const asio::any_io_executor &executor, std::shared_ptr<Connection> src,
                   std::shared_ptr<Connection> dst, std::function<void()> then,
                   std::shared_ptr<Counter> relayed) {
  Connection &from = *src;
  Connection &to = *dst;
  startRelay(executor, from, to, std::move(src), std::move(dst), std::move(then),
             std::move(relayed));
}

asio::awaitable<void> PipeThenClose(Connection &src, Connection &dst) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
      [&](auto handler) {
        // std::function wants a copyable callable; the task's handler only moves. Posted, as
        // the relay may end before the task has suspended.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        startRelay(
            executor, src, dst, nullptr, nullptr, [shared] { asio::post(std::move(*shared)); },
            nullptr);
      },
      asio::use_awaitable);
}

} // namespace velkaro
