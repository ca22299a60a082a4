/*
 * Finds the DialStats kept as a service of the executor's context; asio creates it on first use.
 */
#include "velkaro-server/dialstats.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace velkaro::server {

DialStats &DialStats::Of(const asio::any_io_executor &executor) {
  return asio::use_service<DialStats>(asio::query(executor, asio::execution::context));
}

} // namespace velkaro::server
