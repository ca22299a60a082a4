/*
 * Gives each io_context one set of shared services, created on first use, while the cipher pools
 * and IV batch follow the calling thread instead.
 */
#include "velkaro/threadcontext.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace velkaro {

ThreadContext::ThreadContext(asio::execution_context &context)
    : service(context), deadlines_(asio::use_service<Deadlines>(context)),
      idleTunnels_(asio::use_service<IdleSweep>(context)),
      resolver_(asio::use_service<Resolver>(context)),
      reactor_(asio::use_service<asio::detail::reactor>(context)) {}

ThreadContext &ThreadContext::Of(const asio::any_io_executor &executor) {
  ThreadContext &thread =
      asio::use_service<ThreadContext>(asio::query(executor, asio::execution::context));
  // Done on each call, since the constructor gets only the context and no executor.
  thread.deadlines_.Bind(executor);
  thread.idleTunnels_.Bind(executor);
  return thread;
}

CipherPools &ThreadContext::ciphers() {
  // Built on a thread's first call; the reference must not outlive that thread.
  thread_local CipherPools pools;
  return pools;
}

RandomBatch &ThreadContext::ivs() {
  thread_local RandomBatch batch;
  return batch;
}

} // namespace velkaro
