#include "velkaro/tcpconn.h"

#include <array>
#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <sys/uio.h>

#include "velkaro/threadcontext.h"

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
    : TCPConn(ThreadContext::Of(socket.get_executor()), std::move(socket), remote) {}

TCPConn::TCPConn(ThreadContext &thread, asio::ip::tcp::socket &&socket,
                 asio::ip::tcp::endpoint remote)
    : socket_(std::move(socket), thread.reactor()), remoteAddr_(remote),
      deadlines_(thread.deadlines()) {
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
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

// Straight system calls with MSG_DONTWAIT: the descriptor's own mode is left as it is, and the
// waits do not need it either, so a connection costs no ioctl of its own.
IoResult TCPConn::TryRead(Bytes b) {
  if (b.empty())
    return IoResult{};
  if (closed_)
    return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) {
      // A short read took all there was; the peer's end behind it stays reported.
      if (static_cast<std::size_t>(n) < b.size())
        socket_.Drained(read_.type);
      return IoResult{static_cast<std::size_t>(n), {}};
    }
    if (n == 0)
      return IoResult{0, errc::eof};
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
      socket_.Drained(read_.type);
    if (error != EINTR)
      return IoResult{0, systemError(error)};
  }
}

IoResult TCPConn::TryWriteJoined(ConstBytes first, ConstBytes b, bool more) {
  if (closed_)
    return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  corked_ = more;
  const std::size_t total = first.size() + b.size();
  std::size_t written = 0;
  // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (written < total) {
    std::array<iovec, 2> parts;
    msghdr message{};
    message.msg_iov = parts.data();
    // What is left of first, then of b.
    std::size_t offset = written;
    for (ConstBytes part : {first, b}) {
      if (offset >= part.size()) {
        offset -= part.size();
        continue;
      }
      parts[message.msg_iovlen++] =
          iovec{const_cast<std::uint8_t *>(part.data() + offset), part.size() - offset};
      offset = 0;
    }
    const ssize_t n = ::sendmsg(socket_.native_handle(), &message, flags);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
      socket_.Drained(write_.type);
    if (error != EINTR)
      return IoResult{written, systemError(error)};
  }
  return IoResult{written, {}};
}

// Setting TCP_NODELAY again sends at once the frames that MSG_MORE held back.
void TCPConn::Push() {
  if (!corked_ || closed_)
    return;
  corked_ = false;
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// The FIN goes out behind whatever MSG_MORE held back.
void TCPConn::CloseWrite() {
  if (closed_)
    return;
  corked_ = false;
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TCPConn::WaitReadable(std::shared_ptr<ReadyHandler> h) { waitReady(read_, std::move(h)); }

void TCPConn::WaitWritable(std::shared_ptr<ReadyHandler> h) { waitReady(write_, std::move(h)); }

// h keeps the connection's owner, and so this connection, alive until it ran.
void TCPConn::waitReady(Side &side, std::shared_ptr<ReadyHandler> h) {
  if (closed_) {
    h->OnReady(asio::error_code(asio::error::bad_descriptor));
    return;
  }
  if (armed(side.deadline) && side.deadline <= Clock::now()) {
    h->OnReady(errc::timeout);
    return;
  }
  side.waiting = true;
  if (armed(side.deadline))
    deadlines_.Watch(side, side.deadline);
  socket_.AsyncWaitReady(side.type,
                         [this, &side, h = std::move(h)](const asio::error_code &ec) mutable {
                           if (std::optional<Error> err = waitEnded(side, ec))
                             h->OnReady(std::move(*err));
                           else
                             waitReady(side, std::move(h));
                         });
}

std::optional<Error> TCPConn::waitEnded(Side &side, const asio::error_code &ec) {
  side.waiting = false;
  deadlines_.Forget(side);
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
  if (ec)
    return Error(ec);
  return Error();
}

Error TCPConn::Close() {
  closed_ = true;
  deadlines_.Forget(read_);
  deadlines_.Forget(write_);
  asio::error_code ec;
  socket_.close(ec);
  return ec;
}

Error TCPConn::Reset() {
  if (!closed_) {
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  return Close();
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
