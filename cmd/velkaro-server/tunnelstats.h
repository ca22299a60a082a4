#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include "velkaro/histogram.h"

namespace velkaro::server {

// How long the tunnels of one I/O thread took to set up and lasted, for every port alike, so
// that a port a reload removes takes no observations with it. Only that thread writes it; a
// scrape adds the threads up.
class TunnelStats final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit TunnelStats(asio::execution_context &context) : service(context) {}

  // The instance of executor's io_context.
  static TunnelStats &Of(const asio::any_io_executor &executor);

  DurationHistogram setupSeconds; // from the accept to the first byte relayed
  LifetimeHistogram lifeSeconds;  // from the accept to the end of both ways

private:
  void shutdown() override {}
};

} // namespace velkaro::server
