/*
 * Finds or creates the one ServerThread of an executor's context, which takes references to that
 * context's other services when it is constructed.
 */
#include "velkaro-server/serverthread.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace velkaro::server {

ServerThread::ServerThread(asio::execution_context &context)
    : service(context), headerWaits_(asio::use_service<HeaderWaits>(context)),
      dials_(asio::use_service<DialStats>(context)),
      tunnels_(asio::use_service<TunnelStats>(context)),
      udpBatch_(asio::use_service<UdpBatch>(context)) {}

ServerThread &ServerThread::Of(const asio::any_io_executor &executor) {
  ServerThread &thread =
      asio::use_service<ServerThread>(asio::query(executor, asio::execution::context));
  // The constructor is given no executor, so the first call binds this; common() dereferences it
  // and needs that call first.
  if (thread.common_ == nullptr)
    thread.common_ = &ThreadContext::Of(executor);
  return thread;
}

} // namespace velkaro::server
