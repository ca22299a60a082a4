#include "velkaro/listener.h"

#include <algorithm>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro/accepterror.h"
#include "velkaro/addr.h"
#include "velkaro/fault.h"
#include "velkaro/spawn.h"

namespace velkaro {
namespace {

using asio::ip::tcp;

// Lets another socket, of this or of a new process, listen on the same port.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::chrono::milliseconds maxBackoff{1000};

asio::error_code openAndListen(tcp::acceptor &acceptor, const tcp::endpoint &endpoint,
                               bool reusePort) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return ec;
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  // A port given up by a reload must be bound again at once, despite its old connections.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (reusePort) {
    acceptor.set_option(ReusePort(true), ec);
    if (ec) {
      acceptor.close();
      return ec;
    }
  }
  acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // For the batches of the accept loop: an accept with an empty backlog reports would_block.
  if (!ec)
    acceptor.non_blocking(true, ec);
  if (ec)
    acceptor.close();
  return ec;
}

} // namespace

Listener::Listener(asio::io_context &ctx)
    : executor_(ctx.get_executor()), acceptor_(ctx), backoffTimer_(ctx),
      backoff_(minAcceptBackoff) {}

Result<std::shared_ptr<Listener>> Listener::Listen(asio::io_context &ctx, std::uint16_t port,
                                                   const ListenOptions &options) {
  auto listener = std::make_shared<Listener>(ctx);
  asio::error_code ec;
  if (options.address) {
    ec = openAndListen(listener->acceptor_, {*options.address, port}, options.reusePort);
  } else {
    ec = openAndListen(listener->acceptor_, {tcp::v6(), port}, options.reusePort);
    if (ec == asio::error::address_family_not_supported)
      ec = openAndListen(listener->acceptor_, {tcp::v4(), port}, options.reusePort);
  }
  if (ec)
    return Error(ec);
  listener->localAddr_ = listener->acceptor_.local_endpoint(ec);
  return listener;
}

void Listener::Start(std::shared_ptr<AcceptHandler> handler, DebugLog debug) {
  spawn(std::move(handler), debug, false);
}

void Listener::Close() {
  auto closeHere = [this] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    backoffTimer_.cancel();
  };
  if (executor_.running_in_this_thread()) {
    closeHere();
    return;
  }
  std::promise<void> closed;
  asio::dispatch(executor_, [&] {
    closeHere();
    closed.set_value();
  });
  closed.get_future().wait();
}

void Listener::spawn(std::shared_ptr<AcceptHandler> handler, DebugLog debug, bool afterFailure) {
  std::shared_ptr<Listener> self = shared_from_this();
  asio::co_spawn(executor_, acceptLoop(self, handler, debug, afterFailure),
                 [self, handler, debug](std::exception_ptr failure) {
                   if (!failure)
                     return;
                   LogFailure(fmt::format("accept loop on {}", self->localAddr_), failure);
                   if (self->acceptor_.is_open())
                     self->spawn(handler, debug, true);
                 });
}

asio::awaitable<void> Listener::backOff(std::chrono::milliseconds wait) {
  backoffTimer_.expires_after(wait);
  asio::error_code ignored;
  co_await backoffTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  backoff_ = std::min(backoff_ * 2, maxBackoff);
}

asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<Listener> self,
                                           std::shared_ptr<AcceptHandler> handler, DebugLog debug,
                                           bool afterFailure) {
  if (afterFailure)
    co_await self->backOff(self->backoff_);
  tcp::acceptor &acceptor = self->acceptor_;
  asio::io_context *target = &handler->NextContext();
  for (;;) {
    asio::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor.async_accept(
        *target, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) {
        debug.Printf("accept error: {}\n", Error(ec));
        co_return;
      }
      // An error that is not known to pass is the operator's to see, and is tried again all
      // the same.
      if (TransientAcceptError(ec))
        debug.Printf("accept error: {}\n", Error(ec));
      else
        log::Warnf("accept error: {}\n", Error(ec));
      co_await self->backOff(OutOfDescriptors(ec) ? handler->MakeRoom(self->backoff_)
                                                  : self->backoff_);
      continue;
    }
    self->backoff_ = minAcceptBackoff;
    VELKARO_FAULT(FaultPoint::accept);
    handler->Accepted(std::move(socket), peer);
    target = &handler->NextContext();

    // Clients that came in a burst wait in the backlog: they are taken in this same turn of the
    // event loop, so that their first steps run together, rather than one per turn. The first
    // accept that fails, the empty backlog above all, leaves the rest to the wait above.
    for (std::size_t i = 1; i < acceptBatch; ++i) {
      tcp::socket more = acceptor.accept(*target, peer, ec);
      if (ec)
        break;
      handler->Accepted(std::move(more), peer);
      target = &handler->NextContext();
    }
  }
}

} // namespace velkaro
