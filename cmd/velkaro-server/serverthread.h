#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include "velkaro-server/dialstats.h"
#include "velkaro-server/headerwaits.h"
#include "velkaro-server/tunnelstats.h"
#include "velkaro-server/udpbatch.h"
#include "velkaro/threadcontext.h"

namespace velkaro::server {

// The library's ThreadContext of an I/O thread with what only the server keeps per thread beside
// it, each part looked up once per io_context: a connection handed it reaches every part of its
// thread without a lookup.
class ServerThread final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ServerThread(asio::execution_context &context);

  // The one of executor's io_context.
  static ServerThread &Of(const asio::any_io_executor &executor);

  ThreadContext &common() { return *common_; }
  HeaderWaits &headerWaits() { return headerWaits_; }
  DialStats &dials() { return dials_; }
  TunnelStats &tunnels() { return tunnels_; }
  UdpBatch &udpBatch() { return udpBatch_; }
  // Its I/O thread's place among them, from 0, which picks a port's block of counters; 0 for a
  // context no I/O thread runs.
  std::size_t index() const { return index_; }

private:
  friend class IoThreads;

  void shutdown() override {}

  ThreadContext *common_ = nullptr; // the first executor that asks binds it
  HeaderWaits &headerWaits_;
  DialStats &dials_;
  TunnelStats &tunnels_;
  UdpBatch &udpBatch_;
  std::size_t index_ = 0;
};

} // namespace velkaro::server
