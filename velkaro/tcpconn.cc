#include "velkaro/tcpconn.h"

#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro {
namespace {

using Clock = std::chrono::steady_clock;

bool armed(TimePoint t) { return t != TimePoint{}; }

// EAGAIN and EWOULDBLOCK alike as asio::error::would_block.
asio::error_code systemError(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK)
    return asio::error::would_block;
  return asio::error_code(error, asio::error::get_system_category());
}

} // namespace

TCPConn::TCPConn(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote)
    : socket_(std::move(socket)), remoteAddr_(remote),
      deadlines_(Deadlines::Of(socket_.get_executor())) {
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TCPConn::TCPConn(asio::ip::tcp::socket socket) : TCPConn(std::move(socket), {}) {
  asio::error_code ignored;
  remoteAddr_ = socket_.remote_endpoint(ignored);
}

TCPConn::~TCPConn() {
  deadlines_.Forget(read_);
  deadlines_.Forget(write_);
}

asio::ip::tcp::endpoint TCPConn::LocalAddr() const {
  if (!localAddr_) {
    asio::error_code ec;
    asio::ip::tcp::endpoint local = socket_.local_endpoint(ec);
    if (ec)
      return {};
    localAddr_ = local;
  }
  return *localAddr_;
}

asio::awaitable<IoResult> TCPConn::Read(Bytes b) {
  for (;;) {
    IoResult r = TryRead(b);
    if (r.err.code() != asio::error::would_block)
      co_return r;
    if (Error err = co_await waitReady(read_, asio::socket_base::wait_read))
      co_return IoResult{0, std::move(err)};
  }
}

// Straight system calls with MSG_DONTWAIT: the descriptor's own mode is left to asio, which sets
// it once for its first operation, so a connection costs no ioctl of its own.
IoResult TCPConn::TryRead(Bytes b) {
  if (b.empty())
    return IoResult{};
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0)
      return IoResult{static_cast<std::size_t>(n), {}};
    if (n == 0)
      return IoResult{0, errc::eof};
    if (errno != EINTR)
      return IoResult{0, systemError(errno)};
  }
}

asio::awaitable<IoResult> TCPConn::Write(ConstBytes b) {
  std::size_t written = 0;
  for (;;) {
    IoResult r = TryWrite(b.subspan(written), false);
    written += r.n;
    if (r.err.code() != asio::error::would_block)
      co_return IoResult{written, std::move(r.err)};
    if (Error err = co_await waitReady(write_, asio::socket_base::wait_write))
      co_return IoResult{written, std::move(err)};
  }
}

IoResult TCPConn::TryWrite(ConstBytes b, bool more) {
  held_ = more;
  std::size_t written = 0;
  // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (written < b.size()) {
    const ssize_t n =
        ::send(socket_.native_handle(), b.data() + written, b.size() - written, flags);
    if (n >= 0)
      written += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      return IoResult{written, systemError(errno)};
  }
  return IoResult{written, {}};
}

// Setting TCP_NODELAY again sends at once the frames that MSG_MORE held back.
void TCPConn::Push() {
  if (!held_ || closed_)
    return;
  held_ = false;
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void TCPConn::AsyncRead(Bytes b, std::shared_ptr<ReadHandler> h) {
  if (armed(read_.deadline) && read_.deadline <= Clock::now()) {
    // Past the deadline only bytes already there are delivered.
    IoResult r = TryRead(b);
    if (r.err.code() == asio::error::would_block)
      r.err = errc::timeout;
    h->OnRead(std::move(r));
    return;
  }
  startWaiting(read_);
  socket_.async_read_some(
      asio::buffer(b.data(), b.size()),
      [this, b, h = std::move(h)](const asio::error_code &ec, std::size_t n) mutable {
        if (!ec || ec == asio::error::eof) {
          stopWaiting(read_);
          h->OnRead(ec ? IoResult{n, errc::eof} : IoResult{n, {}});
        } else if (std::optional<Error> err = waitEnded(read_, ec)) {
          h->OnRead(IoResult{n, std::move(*err)});
        } else {
          AsyncRead(b, std::move(h));
        }
      });
}

void TCPConn::WaitWritable(std::shared_ptr<ReadyHandler> h) {
  waitReady(write_, asio::socket_base::wait_write, std::move(h));
}

asio::awaitable<Error> TCPConn::waitReady(Side &side, asio::socket_base::wait_type type) {
  for (;;) {
    if (armed(side.deadline) && side.deadline <= Clock::now())
      co_return errc::timeout;
    asio::error_code ec;
    startWaiting(side);
    co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    if (std::optional<Error> err = waitEnded(side, ec))
      co_return std::move(*err);
  }
}

// h keeps the connection's owner, and so this connection, alive until it ran.
void TCPConn::waitReady(Side &side, asio::socket_base::wait_type type,
                        std::shared_ptr<ReadyHandler> h) {
  if (armed(side.deadline) && side.deadline <= Clock::now()) {
    h->OnReady(errc::timeout);
    return;
  }
  startWaiting(side);
  socket_.async_wait(type,
                     [this, &side, type, h = std::move(h)](const asio::error_code &ec) mutable {
                       if (std::optional<Error> err = waitEnded(side, ec))
                         h->OnReady(std::move(*err));
                       else
                         waitReady(side, type, std::move(h));
                     });
}

void TCPConn::startWaiting(Side &side) {
  side.waiting = true;
  if (armed(side.deadline))
    deadlines_.Watch(side, side.deadline);
}

void TCPConn::stopWaiting(Side &side) {
  side.waiting = false;
  deadlines_.Forget(side);
}

std::optional<Error> TCPConn::waitEnded(Side &side, const asio::error_code &ec) {
  stopWaiting(side);
  if (closed_)
    return Error(asio::error::operation_aborted);
  if (side.timedOut) {
    side.timedOut = false;
    return Error(errc::timeout);
  }
  // An expired deadline cancels every wait of the socket; one for the other direction
  // simply waits again.
  if (ec == asio::error::operation_aborted)
    return std::nullopt;
  return Error(ec);
}

Error TCPConn::Close() {
  closed_ = true;
  deadlines_.Forget(read_);
  deadlines_.Forget(write_);
  asio::error_code ec;
  socket_.close(ec);
  return ec;
}

Error TCPConn::SetDeadline(TimePoint t) {
  setDeadline(read_, t);
  setDeadline(write_, t);
  return {};
}

Error TCPConn::SetReadDeadline(TimePoint t) {
  setDeadline(read_, t);
  return {};
}

Error TCPConn::SetWriteDeadline(TimePoint t) {
  setDeadline(write_, t);
  return {};
}

// Outside a wait this is a store; a waiting side moves in the watch.
void TCPConn::setDeadline(Side &side, TimePoint t) {
  side.deadline = t;
  if (!side.waiting || closed_)
    return;
  if (armed(t))
    deadlines_.Watch(side, t);
  else
    deadlines_.Forget(side);
}

// Cancelling ends both directions' waits; the other one finds its own deadline not passed and
// waits again.
void TCPConn::Side::Expired() {
  timedOut = true;
  asio::error_code ignored;
  conn.socket_.cancel(ignored);
}

} // namespace velkaro
