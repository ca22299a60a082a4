#pragma once

#include <array>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include "velkaro/counter.h"
#include "velkaro/histogram.h"
#include "velkaro/resolver.h"

namespace velkaro::server {

// What one I/O thread counts of reaching destinations, for every port alike: how its lookups
// ended and took, and how long its dials took from the request to the connect that won. Only
// that thread writes it; a scrape adds the threads up.
class DialStats final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit DialStats(asio::execution_context &context) : service(context) {}

  // The instance of executor's io_context.
  static DialStats &Of(const asio::any_io_executor &executor);

  std::array<Counter, lookupResultLabels.size()> lookups;
  DurationHistogram lookupSeconds;  // lookups the cache did not answer
  DurationHistogram connectSeconds; // dials that connected, their names' lookups included

private:
  void shutdown() override {}
};

} // namespace velkaro::server
