#include "velkaro-server/iothreads.h"

#include <pthread.h>

namespace velkaro::server {

thread_local std::size_t IoThreads::current_ = 0;

IoThreads::~IoThreads() { Stop(); }

void IoThreads::Stop() {
  for (asio::io_context &ctx : contexts_)
    ctx.stop();
  for (std::thread &thread : threads_)
    if (thread.joinable())
      thread.join();
}

void IoThreads::Start(std::int64_t core) {
  if (!contexts_.empty())
    return;
  const std::size_t n = core > 0 ? static_cast<std::size_t>(core) : 1;
  for (std::size_t i = 0; i < n; ++i) {
    // One thread runs each context: the hint lets asio skip the locking that sharing one
    // among threads needs.
    asio::io_context &ctx = contexts_.emplace_back(1);
    guards_.push_back(asio::make_work_guard(ctx));
  }
  for (std::size_t i = 0; i < n; ++i)
    threads_.emplace_back([&ctx = contexts_[i], i] {
      // Named, so that top -H and /proc tell the I/O threads from the others.
      pthread_setname_np(pthread_self(), "velkaro-io");
      current_ = i;
      ctx.run();
    });
}

asio::io_context &IoThreads::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

} // namespace velkaro::server
