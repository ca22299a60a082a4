#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "velkaro-server/redisnode.h"
#include "velkaro-server/sharedbloom.h"
#include "velkaro/config.h"
#include "velkaro/encrypt.h"
#include "velkaro/error.h"
#include "velkaro/exposition.h"

namespace velkaro::server {

// One I/O thread's connections to every node of the shared replay memory, used by that thread
// alone.
class RedisNodes {
public:
  RedisNodes(asio::io_context &context, const std::vector<RedisAddress> &addresses,
             std::chrono::milliseconds timeout, std::span<RedisNodeCounters> counters,
             std::span<std::atomic<int>> threadsDown);

  asio::io_context &context() const { return context_; }
  RedisNode &node(std::size_t i) { return *nodes_[i]; }

private:
  asio::io_context &context_;
  std::vector<std::unique_ptr<RedisNode>> nodes_;
};

// The replay memory a fleet shares (replay_redis): behind the local filter, a check of each new
// client IV against its Redis node, over each I/O thread's own connections.
class SharedReplay {
public:
  // With replay_redis, connects every I/O thread to every node; without, nothing is shared.
  void Start(const Config &settings, std::deque<asio::io_context> &contexts);
  // Closes every connection, once the I/O threads have stopped and before their contexts go.
  void Stop() { threads_.clear(); }
  bool enabled() const { return bloom_.has_value(); }

  // On the connection's thread: sends the check of a client's IV that the local filter found
  // new; none when nothing is shared or the IV is empty.
  std::shared_ptr<SharedCheck> Check(const asio::any_io_executor &executor, ConstBytes iv);
  // What the answer means for the connection: nothing (it goes on), "repeated IV", or, when the
  // memory did not answer and replay_redis_fail is "closed", that the memory is unavailable.
  Error Verdict(SharedAnswer answer) const;

  // The series of the checks, their durations and each node's state, summed over the threads.
  void WriteMetrics(Exposition &out) const;

private:
  std::vector<RedisAddress> addresses_;
  std::vector<std::string> names_;
  std::optional<SharedBloom> bloom_;
  std::uint64_t window_ = 0;
  bool failClosed_ = false;
  // threads × nodes, thread by thread; made once, before any connection.
  std::vector<RedisNodeCounters> counters_;
  std::vector<std::atomic<int>> threadsDown_; // per node
  std::vector<std::unique_ptr<RedisNodes>> threads_;
};

} // namespace velkaro::server
