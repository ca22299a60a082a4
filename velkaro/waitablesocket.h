#pragma once

// The one place the project reaches into asio's reactor, so that a readiness wait costs no system
// call. Made for asio 1.22's epoll reactor with third_party/asio/epoll-reactor.patch applied (the
// build applies it and stops where it no longer applies); the readiness tests in tcpconn_test
// tell whether another asio still behaves so before the version below moves on.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <sys/epoll.h>

// The io_context's headers before the reactor's, which need them and do not include them.
#include <asio/io_context.hpp>

#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/version.hpp>

static_assert(ASIO_VERSION / 100 == 1022 && ASIO_HAS_EPOLL + 0 == 1,
              "the readiness wait is made for asio 1.22's epoll reactor: check it against the "
              "readiness tests in tcpconn_test before moving this on");

namespace velkaro {

namespace detail {

// A readiness wait for asio's reactor. Started speculatively, the reactor asks it once as it
// queues it, as it would try a read, and it says it is not done; after that only an event of
// the descriptor asks it, and it is done.
template <class Handler> class readyWaitOp : public asio::detail::reactor_op {
public:
  ASIO_DEFINE_HANDLER_PTR(readyWaitOp);

  explicit readyWaitOp(Handler &handler)
      : reactor_op(asio::error_code(), &readyWaitOp::doPerform, &readyWaitOp::doComplete),
        handler_(std::move(handler)) {}

  bool queued = false; // set once the reactor holds it

private:
  static status doPerform(reactor_op *base) {
    return static_cast<readyWaitOp *>(base)->queued ? done : not_done;
  }

  static void doComplete(void *owner, asio::detail::operation *base, const asio::error_code &,
                         std::size_t) {
    auto *o = static_cast<readyWaitOp *>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    // The handler is moved out before the op's memory goes back, as asio's own ops do.
    asio::detail::binder1<Handler, asio::error_code> bound(o->handler_, o->ec_);
    p.h = std::addressof(bound.handler_);
    p.reset();
    // Run where the reactor completes it, on the socket's own thread: the reactor counted the
    // wait as work when it queued it, so the op keeps no executor of its own, which would add 56
    // bytes to every wait an idle tunnel holds.
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      bound();
    }
  }

  Handler handler_;
};

} // namespace detail

// A socket whose readiness waits cost no system call: asio's async_wait sets the descriptor
// non-blocking on its first use (an ioctl the connection's own MSG_DONTWAIT calls do not need)
// and rewrites its epoll registration (EPOLL_CTL_MOD) on every wait, so that epoll reports
// readiness that is already there, as the last edge may have been taken.
//
// Here the edge-triggered registration made when the socket opened stays as it is. The reactor
// keeps, per descriptor, every event epoll reported; a try that took all there was (would_block,
// a read shorter than its buffer, a batch of datagrams shorter than asked) forgets them for its
// direction. A wait whose direction has a reported event left ends at once, as the caller may
// not have taken what it told of; any other is queued, since whatever comes after the last try
// brings an edge of its own. The peer's end and a hang-up are never forgotten: epoll reports
// them with the bytes they came behind (the registration asks for EPOLLRDHUP), and once they are
// reported a read no longer blocks.
//
// Every socket handed here was accepted or opened by this process, never a duplicate of another
// descriptor, so its close takes it out of the epoll set with no EPOLL_CTL_DEL of its own.
//
// Its executor must run on one thread, as every connection's does.
template <class Socket> class BasicWaitableSocket : public Socket {
public:
  using wait_type = typename Socket::wait_type;

  // reactor: that of the socket's io_context, as its ThreadContext holds it.
  BasicWaitableSocket(Socket &&socket, asio::detail::reactor &reactor)
      : Socket(std::move(socket)), reactor_(reactor) {
    this->impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
  }
  // For sockets made seldom: the reactor is looked up.
  explicit BasicWaitableSocket(Socket &&socket)
      : BasicWaitableSocket(std::move(socket), asio::use_service<asio::detail::reactor>(
                                                   socket.get_executor().context())) {}

  // The caller's last try for type took all there was, or found no room. An error it met was
  // taken with it.
  void Drained(wait_type type) {
    reactor_.forget_reported_events(this->impl_.get_implementation().reactor_data_,
                                    EPOLLERR | (type == Socket::wait_write ? EPOLLOUT : EPOLLIN));
  }

  // handler(error_code) once the socket is ready for type, or the wait was cancelled or the
  // socket closed (operation_aborted).
  template <class Handler> void AsyncWaitReady(wait_type type, Handler &&handler) {
    using handlerType = std::decay_t<Handler>;
    using op = detail::readyWaitOp<handlerType>;
    handlerType h(std::forward<Handler>(handler));
    typename op::ptr p = {std::addressof(h), op::ptr::allocate(h), nullptr};
    p.p = new (p.v) op(h);
    auto &impl = this->impl_.get_implementation();
    const std::uint32_t ready =
        EPOLLERR | EPOLLHUP | (type == Socket::wait_write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
    if (reactor_.reported_events(impl.reactor_data_) & ready) {
      p.p->queued = true;
      reactor_.post_immediate_completion(p.p, false);
    } else {
      // Speculative, so that the reactor queues it as the registration stands; it asks the op
      // once as it would try a read, and the op says it is not done.
      const int opType = type == Socket::wait_write ? asio::detail::reactor::write_op
                                                    : asio::detail::reactor::read_op;
      reactor_.start_op(opType, impl.socket_, impl.reactor_data_, p.p, false, true);
      // Nothing runs the op before this thread goes back to its event loop.
      p.p->queued = true;
    }
    p.v = p.p = nullptr;
  }

  // After a wait for writable that ended well on a socket whose connect was under way: epoll
  // polled the socket for that report, and writable without an error or a hang-up is connected.
  bool ReportedConnected() {
    const std::uint32_t reported =
        reactor_.reported_events(this->impl_.get_implementation().reactor_data_);
    return (reported & EPOLLOUT) && !(reported & (EPOLLERR | EPOLLHUP));
  }

private:
  asio::detail::reactor &reactor_;
};

using WaitableSocket = BasicWaitableSocket<asio::ip::tcp::socket>;
// A datagram socket's "took all there was" is a read that found its queue empty: recvmmsg
// returning fewer datagrams than asked met EAGAIN behind the last of them.
using WaitableUdpSocket = BasicWaitableSocket<asio::ip::udp::socket>;

} // namespace velkaro
