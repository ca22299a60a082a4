/*
 * Finds the tunnel statistics of the executor's io_context, which use_service creates on first
 * use.
 */
#include "velkaro-server/tunnelstats.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace velkaro::server {

TunnelStats &TunnelStats::Of(const asio::any_io_executor &executor) {
  return asio::use_service<TunnelStats>(asio::query(executor, asio::execution::context));
}

} // namespace velkaro::server
