#pragma once

#include <asio/execution_context.hpp>

namespace velkaro::server {

// What one I/O thread counts for every port alike, as a service of its io_context: only that
// thread writes it, and a scrape adds the threads up. Stats is the derived class itself.
template <class Stats> class ThreadStats : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  explicit ThreadStats(asio::execution_context &context) : service(context) {}

private:
  void shutdown() override {}
};

} // namespace velkaro::server
