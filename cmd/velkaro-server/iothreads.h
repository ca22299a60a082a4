#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velkaro::server {

// The threads that run every listener and connection, each with an io_context of its own. A
// connection stays on the context it was handed to, so its operations never run in parallel and
// need no strand.
class IoThreads {
public:
  IoThreads() = default;
  IoThreads(const IoThreads &) = delete;
  IoThreads &operator=(const IoThreads &) = delete;
  ~IoThreads();

  // Starts core threads (at least one); later calls do nothing. With a busyPoll window, a thread
  // that handled an event goes on polling for the next without sleeping until that long has
  // passed since its last one, so that a piece arriving soon finds it awake rather than asleep.
  void Start(std::int64_t core, std::chrono::microseconds busyPoll = {});
  // Stops every context and waits for its thread; the contexts, with what is left in them, stay
  // until this object goes.
  void Stop();
  // The contexts in turn, so that connections spread over the threads.
  asio::io_context &next();
  // Every context, for what must reach each thread.
  std::deque<asio::io_context> &contexts() { return contexts_; }
  std::size_t size() const { return contexts_.size(); }

private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::deque<asio::io_context> contexts_; // a deque: contexts neither move nor copy
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

} // namespace velkaro::server
