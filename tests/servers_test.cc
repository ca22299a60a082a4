/*
 * Checks the order in which a ServerList offers its servers after failures and answers are
 * reported to it. Order and Failed take the time as an argument, so the tests move through
 * backoffs of up to a minute by adding to a time point, without waiting.
 */
#include "velkaro-client/servers.h"

#include <vector>

#include <gtest/gtest.h>

namespace velkaro::client {
namespace {

using namespace std::chrono_literals;
using Order = std::vector<std::size_t>;

ServerList threeServers() {
  std::vector<ServerList::Server> servers;
  for (const char *address : {"a:1", "b:1", "c:1"})
    servers.push_back({address, address, 1, nullptr});
  return ServerList(std::move(servers));
}

TEST(ServerListTest, TriesTheServersInTheirOrderWhileTheyAnswer) {
  ServerList list = threeServers();
  const auto now = ServerList::Clock::now();
  EXPECT_EQ(list.Order(now), (Order{0, 1, 2}));
  list.Answered(0);
  EXPECT_EQ(list.Order(now + 1h), (Order{0, 1, 2}));
}

TEST(ServerListTest, AFailedServerGoesLastUntilItsBackoffEnds) {
  ServerList list = threeServers();
  const auto t0 = ServerList::Clock::now();
  EXPECT_TRUE(list.Failed(0, t0));
  EXPECT_EQ(list.Order(t0), (Order{1, 2, 0}));
  // The end of the backoff no longer belongs to it: at exactly firstBackoff server 0 is first
  // again.
  EXPECT_EQ(list.Order(t0 + firstBackoff - 1ms), (Order{1, 2, 0}));
  EXPECT_EQ(list.Order(t0 + firstBackoff), (Order{0, 1, 2}));

  // Of two that back off, the one that comes back first is tried first.
  EXPECT_TRUE(list.Failed(1, t0 + 500ms));
  // Server 0 comes back at t0 + 1s and server 1 at t0 + 1.5s, so 0 goes ahead of 1.
  EXPECT_EQ(list.Order(t0 + 600ms), (Order{2, 0, 1}));
}

TEST(ServerListTest, BackoffDoublesUpToItsLimitAndAnAnswerClearsIt) {
  ServerList list = threeServers();
  auto now = ServerList::Clock::now();
  std::vector<std::chrono::seconds> backoffs;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(list.Failed(0, now));
    // Failures of tunnels that tried it at the same time neither count nor lengthen it.
    EXPECT_FALSE(list.Failed(0, now + 1ms));
    auto back = now;
    while (list.Order(back)[0] != 0)
      back += 1s;
    backoffs.push_back(std::chrono::duration_cast<std::chrono::seconds>(back - now));
    now = back;
  }
  // Doubling 32s would give 64s, which the limit cuts to 60s.
  EXPECT_EQ(backoffs, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));

  list.Answered(0);
  ASSERT_TRUE(list.Failed(0, now));
  EXPECT_EQ(list.Order(now + firstBackoff), (Order{0, 1, 2}));
}

} // namespace
} // namespace velkaro::client
