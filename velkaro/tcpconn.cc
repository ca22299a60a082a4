#include "velkaro/tcpconn.h"

#include <algorithm>
#include <utility>

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velkaro {
namespace {

using Clock = std::chrono::steady_clock;

bool armed(TimePoint t) { return t != TimePoint{}; }

bool wouldBlock(const asio::error_code &ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

} // namespace

// Shared by the connection and its watchdog task, so that the task can outlive the connection
// by the moment it takes to see that it is gone.
struct TCPConn::Watchdog {
  Watchdog(const asio::any_io_executor &executor, TCPConn *c) : timer(executor), conn(c) {}
  asio::steady_timer timer;
  TCPConn *conn; // null once the connection closed or went away
};

TCPConn::TCPConn(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote)
    : socket_(std::move(socket)), remoteAddr_(remote) {
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);
  // Kept, because the connection's users log them after it closed.
  localAddr_ = socket_.local_endpoint(ignored);
}

TCPConn::TCPConn(asio::ip::tcp::socket socket) : TCPConn(std::move(socket), {}) {
  asio::error_code ignored;
  remoteAddr_ = socket_.remote_endpoint(ignored);
}

TCPConn::~TCPConn() { stopWatchdog(); }

asio::awaitable<IoResult> TCPConn::Read(Bytes b) {
  for (;;) {
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(b.data(), b.size()), ec);
    if (ec == asio::error::eof)
      co_return IoResult{n, errc::eof};
    if (!wouldBlock(ec) && ec != asio::error::interrupted)
      co_return IoResult{n, ec};
    if (Error err = co_await waitReady(read_, asio::socket_base::wait_read))
      co_return IoResult{0, std::move(err)};
  }
}

IoResult TCPConn::TryRead(Bytes b) {
  for (;;) {
    asio::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(b.data(), b.size()), ec);
    if (ec == asio::error::eof)
      return IoResult{n, errc::eof};
    if (ec == asio::error::try_again)
      ec = asio::error::would_block;
    if (ec != asio::error::interrupted)
      return IoResult{n, ec};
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
  while (written < b.size()) {
    asio::error_code ec;
    // asio sends with MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    written +=
        socket_.send(asio::buffer(b.data() + written, b.size() - written), more ? MSG_MORE : 0, ec);
    if (!ec || ec == asio::error::interrupted)
      continue;
    if (wouldBlock(ec))
      ec = asio::error::would_block;
    return IoResult{written, ec};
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

void TCPConn::WaitReadable(std::shared_ptr<ReadyHandler> h) {
  waitReady(read_, asio::socket_base::wait_read, std::move(h));
}

void TCPConn::WaitWritable(std::shared_ptr<ReadyHandler> h) {
  waitReady(write_, asio::socket_base::wait_write, std::move(h));
}

asio::awaitable<Error> TCPConn::waitReady(Side &side, asio::socket_base::wait_type type) {
  for (;;) {
    if (armed(side.deadline) && side.deadline <= Clock::now())
      co_return errc::timeout;
    asio::error_code ec;
    side.waiting = true;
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
  side.waiting = true;
  socket_.async_wait(type,
                     [this, &side, type, h = std::move(h)](const asio::error_code &ec) mutable {
                       if (std::optional<Error> err = waitEnded(side, ec))
                         h->OnReady(std::move(*err));
                       else
                         waitReady(side, type, std::move(h));
                     });
}

std::optional<Error> TCPConn::waitEnded(Side &side, const asio::error_code &ec) {
  side.waiting = false;
  if (closed_)
    return Error(asio::error::operation_aborted);
  if (side.timedOut) {
    side.timedOut = false;
    return Error(errc::timeout);
  }
  // The watchdog cancels every wait of the socket; one for the other direction's deadline
  // simply waits again.
  if (ec == asio::error::operation_aborted)
    return std::nullopt;
  return Error(ec);
}

Error TCPConn::Close() {
  closed_ = true;
  stopWatchdog();
  asio::error_code ec;
  socket_.close(ec);
  return ec;
}

Error TCPConn::SetDeadline(TimePoint t) {
  read_.deadline = t;
  write_.deadline = t;
  armWatchdog(t);
  return {};
}

Error TCPConn::SetReadDeadline(TimePoint t) {
  read_.deadline = t;
  armWatchdog(t);
  return {};
}

Error TCPConn::SetWriteDeadline(TimePoint t) {
  write_.deadline = t;
  armWatchdog(t);
  return {};
}

// The timer only ever needs to move earlier here: a deadline moved later is found by the
// watchdog when it wakes, which keeps re-arming on every read a plain store.
void TCPConn::armWatchdog(TimePoint t) {
  if (!armed(t) || closed_)
    return;
  if (!watchdog_) {
    watchdog_ = std::make_shared<Watchdog>(socket_.get_executor(), this);
    wake_ = t;
    watchdog_->timer.expires_at(t);
    watch(watchdog_);
  } else if (t < wake_) {
    wake_ = t;
    watchdog_->timer.expires_at(t); // the sleeping watchdog wakes and waits for the new time
  }
}

// A plain completion handler rather than a task: it costs a connection no coroutine frames and
// no spawn, which matters when thousands of connections sit idle.
void TCPConn::watch(std::shared_ptr<Watchdog> watchdog) {
  Watchdog &dog = *watchdog;
  dog.timer.async_wait([watchdog = std::move(watchdog)](const asio::error_code &ec) mutable {
    if (watchdog->conn == nullptr)
      return;
    if (!ec)
      watchdog->conn->onWatchdog();
    watch(std::move(watchdog));
  });
}

void TCPConn::onWatchdog() {
  TimePoint now = Clock::now();
  bool cancel = false;
  TimePoint next = TimePoint::max();
  for (Side *side : {&read_, &write_}) {
    if (!armed(side->deadline))
      continue;
    if (side->deadline > now) {
      next = std::min(next, side->deadline);
    } else if (side->waiting) {
      side->timedOut = true;
      cancel = true;
    }
  }
  if (cancel) {
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
  wake_ = next;
  watchdog_->timer.expires_at(next);
}

void TCPConn::stopWatchdog() {
  if (!watchdog_)
    return;
  watchdog_->conn = nullptr;
  watchdog_->timer.cancel();
  watchdog_.reset();
}

} // namespace velkaro
