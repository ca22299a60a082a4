#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include "velkaro/cipherpool.h"
#include "velkaro/deadlines.h"
#include "velkaro/idlesweep.h"
#include "velkaro/leakybuf.h"
#include "velkaro/randombatch.h"
#include "velkaro/resolver.h"
#include "velkaro/waitablesocket.h"

namespace velkaro {

// Everything one I/O thread keeps for its connections, reached one way: the context of its
// io_context. Its parts are looked up once, when the context is made, so that a connection that
// holds the context reaches each part without a lookup. The buffer pool, the cipher pools and
// the IV batch belong to the OS thread by nature (whatever runs there takes from them, an
// executor at hand or not), so they are the calling thread's, reached here without a context.
class ThreadContext final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ThreadContext(asio::execution_context &context);

  // The context of executor's io_context.
  static ThreadContext &Of(const asio::any_io_executor &executor);

  Deadlines &deadlines() { return deadlines_; }
  IdleSweep &idleTunnels() { return idleTunnels_; }
  Resolver &resolver() { return resolver_; }
  // Its sockets' readiness waits go to it directly (velkaro/waitablesocket.h).
  asio::detail::reactor &reactor() { return reactor_; }
  static LeakyBuf &buffers() { return leakyBuf; }
  static CipherPools &ciphers();
  static RandomBatch &ivs();

private:
  void shutdown() override {}

  Deadlines &deadlines_;
  IdleSweep &idleTunnels_;
  Resolver &resolver_;
  asio::detail::reactor &reactor_;
};

} // namespace velkaro
