#pragma once

// The one place the project reaches into asio's reactor, so that a readiness wait after
// would_block costs no system call. Made for asio 1.22's epoll reactor; the readiness tests in
// tcpconn_test tell whether another asio still behaves so before the version below moves on.

#include <memory>
#include <type_traits>
#include <utility>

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

// A socket whose readiness waits cost fewer system calls than asio's async_wait, which sets
// the descriptor non-blocking on its first use (an ioctl the connection's own MSG_DONTWAIT calls
// do not need) and rewrites its epoll registration (EPOLL_CTL_MOD) on every wait: a rewrite makes
// epoll report readiness that is already there, as the last edge may have been taken. A caller
// whose last try on this socket in this turn of the event loop would have blocked knows that the
// next edge is still to come, and the edge-triggered registration made when the socket opened
// reports it, so its wait is queued as the registration stands. A short read is no such proof:
// the peer's end may have come with the bytes and no edge will follow it.
//
// Every socket handed here was accepted or opened by this process, never a duplicate of another
// descriptor, so its close takes it out of the epoll set with no EPOLL_CTL_DEL of its own.
//
// Its executor must run on one thread, as every connection's does.
template <class Socket> class BasicWaitableSocket : public Socket {
public:
  explicit BasicWaitableSocket(Socket &&socket)
      : Socket(std::move(socket)),
        reactor_(asio::use_service<asio::detail::reactor>(this->get_executor().context())) {
    this->impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
  }

  // handler(error_code) once the socket is ready for type, or the wait was cancelled or the
  // socket closed (operation_aborted). afterWouldBlock: the caller's last try for type, in this
  // same turn of the event loop, would have blocked.
  template <class Handler>
  void AsyncWaitReady(typename Socket::wait_type type, bool afterWouldBlock, Handler &&handler) {
    using handlerType = std::decay_t<Handler>;
    using op = detail::readyWaitOp<handlerType>;
    handlerType h(std::forward<Handler>(handler));
    typename op::ptr p = {std::addressof(h), op::ptr::allocate(h), nullptr};
    p.p = new (p.v) op(h);
    p.p->queued = !afterWouldBlock;
    auto &impl = this->impl_.get_implementation();
    const int opType = type == Socket::wait_write ? asio::detail::reactor::write_op
                                                  : asio::detail::reactor::read_op;
    reactor_.start_op(opType, impl.socket_, impl.reactor_data_, p.p, false, afterWouldBlock);
    // Nothing runs the op before this thread goes back to its event loop.
    p.p->queued = true;
    p.v = p.p = nullptr;
  }

private:
  asio::detail::reactor &reactor_;
};

using WaitableSocket = BasicWaitableSocket<asio::ip::tcp::socket>;
// A datagram socket's "would have blocked" is a read that found its queue empty: recvmmsg
// returning fewer datagrams than asked met EAGAIN behind the last of them.
using WaitableUdpSocket = BasicWaitableSocket<asio::ip::udp::socket>;

} // namespace velkaro
