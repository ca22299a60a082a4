#include "velkaro-server/iothreads.h"

#include <pthread.h>

#include "velkaro-server/serverthread.h"

namespace velkaro::server {
namespace {

// Handles ctx's events as they come; after the last one it polls on, without sleeping, until
// window has passed, and then sleeps until the next.
void runPolling(asio::io_context &ctx, std::chrono::microseconds window) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastEvent = Clock::now();
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) {
      lastEvent = Clock::now();
    } else if (Clock::now() - lastEvent >= window) {
      ctx.run_one();
      lastEvent = Clock::now();
    }
  }
}

} // namespace

IoThreads::~IoThreads() { Stop(); }

void IoThreads::Stop() {
  for (asio::io_context &ctx : contexts_)
    ctx.stop();
  for (std::thread &thread : threads_)
    if (thread.joinable())
      thread.join();
}

void IoThreads::Start(std::int64_t core, std::chrono::microseconds busyPoll) {
  if (!contexts_.empty())
    return;
  const std::size_t n = core > 0 ? static_cast<std::size_t>(core) : 1;
  for (std::size_t i = 0; i < n; ++i) {
    // One thread runs each context: the hint lets asio skip the locking that sharing one
    // among threads needs.
    asio::io_context &ctx = contexts_.emplace_back(1);
    guards_.push_back(asio::make_work_guard(ctx));
    // Made before the thread runs, so that other threads only ever read it.
    ServerThread::Of(ctx.get_executor()).index_ = i;
  }
  for (std::size_t i = 0; i < n; ++i)
    threads_.emplace_back([&ctx = contexts_[i], busyPoll] {
      // Named, so that top -H and /proc tell the I/O threads from the others.
      pthread_setname_np(pthread_self(), "velkaro-io");
      if (busyPoll > std::chrono::microseconds::zero())
        runPolling(ctx, busyPoll);
      else
        ctx.run();
    });
}

asio::io_context &IoThreads::next() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

} // namespace velkaro::server
