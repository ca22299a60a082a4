#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace velkaro::server {

// What one I/O thread counts for every port alike, as a service of its io_context: only that
// thread writes it, and a scrape adds the threads up. Stats is the derived class itself.
template <class Stats> class ThreadStats : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ThreadStats(asio::execution_context &context) : service(context) {}

  // The instance of executor's io_context.
  static Stats &Of(const asio::any_io_executor &executor) {
    return asio::use_service<Stats>(asio::query(executor, asio::execution::context));
  }

private:
  void shutdown() override {}
};

} // namespace velkaro::server
