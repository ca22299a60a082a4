#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "velkaro-server/redislink.h"
#include "velkaro/counter.h"
#include "velkaro/histogram.h"
#include "velkaro/redisaddress.h"

namespace velkaro::server {

// What the shared replay memory said of an IV. The order is the metrics' label order.
enum class SharedAnswer { fresh, seen, timeout, error };
inline constexpr std::array<std::string_view, 4> sharedAnswerLabels = {"new", "seen", "timeout",
                                                                       "error"};

// What one I/O thread counts for one node; written by that thread alone, read by a scrape.
struct alignas(64) RedisNodeCounters {
  std::array<Counter, sharedAnswerLabels.size()> checks;
  DurationHistogram seconds; // from sending a check to its answer, whatever it was
  std::atomic<bool> up{false};
};

// A check sent to the shared memory; the connection that asked for it awaits its answer.
class SharedCheck {
public:
  explicit SharedCheck(const asio::any_io_executor &executor) : answered_(executor) {}

  void Answer(SharedAnswer answer);
  // Waits for the answer, which the node gives within its time-out.
  asio::awaitable<SharedAnswer> Wait();

private:
  asio::steady_timer answered_; // cancelled by the answer
  std::optional<SharedAnswer> answer_;
};

// One I/O thread's connection to one Redis node: its checks pipeline over it, each answered
// within timeout or the connection is given up; a node that is down is not asked, but tried
// again after a back-off that doubles, so that a dead node costs a check nothing. Used by its
// thread alone.
class RedisNode {
public:
  // threadsDown counts the I/O threads whose connection to the node is down: the first to lose
  // it tells the log, and the last to get it back.
  RedisNode(asio::io_context &context, RedisAddress address, std::chrono::milliseconds timeout,
            RedisNodeCounters &counters, std::atomic<int> &threadsDown);
  RedisNode(const RedisNode &) = delete;
  RedisNode &operator=(const RedisNode &) = delete;
  // Answers what is still open with an error; the context must not be gone yet.
  ~RedisNode();

  // Connects, on the node's thread.
  void Start();
  // Sends the command of a check, which then gets its answer from the reply: 1 seen, 0 new.
  void Check(std::shared_ptr<SharedCheck> check, std::string_view command);

private:
  struct Pending {
    std::shared_ptr<SharedCheck> check;
    std::chrono::steady_clock::time_point sent;
  };

  void connect();
  // The connection went, or is given up: every check still open gets why, and a new connection
  // is tried after the back-off.
  void down(SharedAnswer why, const std::string &reason);
  void answer(SharedAnswer answer);
  void watchOldest();
  void loadScript();
  static void replied(redisAsyncContext *, void *reply, void *self);
  static void scriptLoaded(redisAsyncContext *, void *reply, void *self);

  asio::io_context &context_;
  const RedisAddress address_;
  const std::chrono::milliseconds timeout_;
  RedisNodeCounters &counters_;
  std::atomic<int> &threadsDown_;
  std::shared_ptr<RedisLink> link_; // none while the node is down
  std::uint64_t generation_ = 0;    // of link_: a connection's late news of its end is ignored
  std::deque<Pending> pending_;     // in the order of their replies
  SharedAnswer failWith_ = SharedAnswer::error; // for the checks a failing connection answers
  asio::steady_timer oldestDue_;
  bool watching_ = false;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_;
  bool wasUp_ = true; // until the first failure, so that a start that connects logs nothing
};

} // namespace velkaro::server
