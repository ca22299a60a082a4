#include "velkaro/threadcontext.h"

#include <chrono>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorder final : Deadlines::Waiter {
  Recorder(int i, std::vector<int> &l) : id(i), log(l) {}
  void Expired() override { log.push_back(id); }
  int id;
  std::vector<int> &log;
};

// Waiters given deadlines out of order, some moved and some forgotten, expire in deadline order
// and only once; the forgotten ones never.
TEST(DeadlinesTest, ExpireInDeadlineOrderExceptTheForgotten) {
  asio::io_context io;
  Deadlines &deadlines = ThreadContext::Of(io.get_executor()).deadlines();
  std::vector<int> log;
  std::vector<Recorder> waiters;
  waiters.reserve(40);
  for (int i = 0; i < 40; ++i)
    waiters.emplace_back(i, log);

  const Clock::time_point start = Clock::now();
  // Waiter i is due after (i * 17 % 40) ms: every slot of the heap gets used out of order.
  for (Recorder &w : waiters)
    deadlines.Watch(w, start + 5ms + std::chrono::milliseconds(w.id * 17 % 40));
  deadlines.Watch(waiters[39], start + 1ms); // moved earlier: first
  deadlines.Watch(waiters[0], start + 60ms); // moved later: last
  for (int i : {3, 8, 21})
    deadlines.Forget(waiters[i]);

  io.run_for(2s);

  std::vector<int> expected;
  for (int due = 0; due < 40; ++due)
    for (const Recorder &w : waiters)
      if (w.id != 0 && w.id != 39 && w.id != 3 && w.id != 8 && w.id != 21 && w.id * 17 % 40 == due)
        expected.push_back(w.id);
  expected.insert(expected.begin(), 39);
  expected.push_back(0);
  EXPECT_EQ(log, expected);
  EXPECT_GE(Clock::now() - start, 60ms);
}

// A waiter watched again after it expired is due once more.
TEST(DeadlinesTest, WaiterCanBeWatchedAgainAfterItExpired) {
  asio::io_context io;
  Deadlines &deadlines = ThreadContext::Of(io.get_executor()).deadlines();
  std::vector<int> log;
  Recorder w(7, log);
  deadlines.Watch(w, Clock::now() + 1ms);
  io.run_for(500ms);
  io.restart();
  deadlines.Watch(w, Clock::now() + 1ms);
  io.run_for(500ms);
  EXPECT_EQ(log, (std::vector<int>{7, 7}));
}

} // namespace
} // namespace velkaro
