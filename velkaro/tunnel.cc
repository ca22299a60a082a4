#include "velkaro/tunnel.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "velkaro/log.h"
#include "velkaro/threadcontext.h"

namespace velkaro {

Tunnel::Tunnel(Executor executor, std::shared_ptr<Connection> client,
               std::shared_ptr<Connection> remote, TunnelObserver &observer, Settings settings)
    : executor_(executor), settings_(settings), client_(std::move(client)),
      remote_(std::move(remote)), observer_(observer) {}

Tunnel::Executor Tunnel::ioExecutor(const asio::any_io_executor &executor) {
  const Executor *io = executor.target<Executor>();
  if (io == nullptr)
    throw std::invalid_argument("a tunnel runs on an io_context's executor");
  return *io;
}

void Tunnel::Start() {
  moved();
  ThreadContext::Of(executor_).idleTunnels().Join(*this);
  // A wait sees bytes that are already there, so neither way tries a read first.
  up_.Idle();
  down_.Idle();
}

void Tunnel::finish(Connection *reset) {
  if (finished_)
    return;
  finished_ = true;
  LeaveSweep();
  up_.GiveBack();
  down_.GiveBack();
  for (Connection *conn : {client_.get(), remote_.get()})
    if (conn == reset)
      conn->Reset();
    else
      conn->Close();
  observer_.Finished();
}

bool Tunnel::ParkIfIdleSince(TimePoint cutoff) {
  if (lastMoved_ > cutoff || !up_.waitsForSource() || !down_.waitsForSource())
    return false;
  client_->Park();
  remote_->Park();
  return true;
}

// The pending wait shares the tunnel's ownership and points at this relay.
std::shared_ptr<ReadyHandler> Tunnel::Relay::self() {
  return std::shared_ptr<ReadyHandler>(tunnel_.shared_from_this(), this);
}

void Tunnel::Relay::Idle() {
  if (moreAtHand_) {
    dst_.Push();
    moreAtHand_ = false;
  }
  buf_.Release();
  state_ = State::Idle;
  // The time-out counts from the last byte either way, which every way here has just marked.
  if (std::optional<TimePoint> deadline =
          timeoutFrom(tunnel_.lastMoved_, tunnel_.settings_.readTimeout))
    src_.SetReadDeadline(*deadline);
  src_.WaitReadable(self());
}

bool Tunnel::Relay::waitOn() {
  const std::chrono::nanoseconds timeout = tunnel_.settings_.readTimeout;
  if (timeout == std::chrono::nanoseconds::zero())
    return false;
  const TimePoint now = std::chrono::steady_clock::now();
  // A write that waits is bounded by its own deadline, and ends the tunnel when that passes.
  const TimePoint idleUntil =
      (tunnel_.other(*this).draining() ? now : tunnel_.lastMoved_) + timeout;
  if (idleUntil <= now)
    return false;
  src_.SetReadDeadline(idleUntil);
  src_.WaitReadable(self());
  return true;
}

void Tunnel::Relay::OnReady(Error err) {
  if (tunnel_.finished_)
    return;
  if (state_ == State::Idle) {
    tunnel_.woke();
    if (err == errc::timeout && waitOn())
      return;
    // A read error or time-out ends both ways at once.
    if (err)
      return failed(err, src_);
    state_ = State::Moving;
    piecesThisTurn_ = 0;
    return run();
  }
  // Draining.
  if (err) {
    tunnel_.settings_.debug.Println("write:", err);
    return failed(err, dst_);
  }
  tunnel_.moved();
  if (!writePiece())
    return;
  if (readErr_)
    return sourceEnded();
  state_ = State::Moving;
  if (moreAtHand_)
    run();
  else
    Idle();
}

void Tunnel::Relay::run() {
  for (;;) {
    if (++piecesThisTurn_ == piecesPerTurn) {
      piecesThisTurn_ = 0;
      // A held tail stays held over the yield: the last read filled the buffer, so more is
      // likely at hand, and the next turn adds to the tail or pushes it.
      asio::post(tunnel_.executor_, [self = self(), this] {
        if (!tunnel_.finished_)
          run();
      });
      return;
    }
    if (buf_.empty())
      buf_ = PooledBuffer::Take();
    IoResult read = src_.TryRead(buf_.bytes());
    if (WouldBlock(read.err))
      return Idle();
    if (!take(std::move(read)))
      return;
    // A read that did not fill the buffer took all there was: the wait sees whatever comes next,
    // so no read is tried that would only find nothing.
    if (!moreAtHand_)
      return Idle();
  }
}

bool Tunnel::Relay::take(IoResult read) {
  readErr_ = std::move(read.err);
  if (read.n > 0) {
    if (std::optional<TimePoint> deadline =
            timeoutFrom(tunnel_.moved(), tunnel_.settings_.readTimeout))
      dst_.SetWriteDeadline(*deadline);
    moreAtHand_ = read.n == buf_.bytes().size() && !readErr_;
    pieceLen_ = static_cast<PieceCount>(read.n);
    taken_ = 0;
    if (Result<std::size_t> sealed = dst_.Seal(buf_.bytes().first(pieceLen_)); !sealed) {
      tunnel_.settings_.debug.Println("write:", sealed.error());
      tunnel_.finish();
      return false;
    }
    if (!writePiece())
      return false;
  }
  if (readErr_) {
    sourceEnded();
    return false;
  }
  return true;
}

bool Tunnel::Relay::writePiece() {
  IoResult written = dst_.TryWrite(buf_.bytes().first(pieceLen_).subspan(taken_), moreAtHand_);
  taken_ += static_cast<PieceCount>(written.n);
  if (WouldBlock(written.err)) {
    state_ = State::Draining;
    dst_.WaitWritable(self());
    return false;
  }
  if (written.err) {
    tunnel_.settings_.debug.Println("write:", written.err);
    failed(written.err, dst_);
    return false;
  }
  tunnel_.observer_.Moved(way_, pieceLen_);
  return true;
}

// Once the piece that came with it went: the end of the stream goes on to dst, and any other
// end of the source ends both ways.
void Tunnel::Relay::sourceEnded() {
  if (!(readErr_ == errc::eof))
    return failed(readErr_, src_);
  buf_.Release();
  state_ = State::Ended;
  // The last way to end leaves the FIN to the close: both sources were read to their end, so
  // no unread byte turns the close into a reset, and a shutdown would only cost a call.
  if (tunnel_.other(*this).ended())
    return tunnel_.finish();
  dst_.CloseWrite();
}

void Tunnel::Relay::failed(const Error &err, Connection &broken) {
  tunnel_.observer_.Failed(way_, err);
  if (err == errc::timeout)
    return tunnel_.finish();
  tunnel_.finish(&broken == &src_ ? &dst_ : &src_);
}

} // namespace velkaro
