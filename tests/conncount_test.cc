/*
 * Checks that a connection count reports a threshold only the first time it is reached, and that a
 * tally moved to another object gives its count back once.
 */
#include "velkaro-server/conncount.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velkaro::server {
namespace {

TEST(CountConnection, ReportsEachThresholdOnceOnTheWayUp) {
  ConnCount server;
  std::vector<std::int64_t> reached;
  auto up = [&](std::int64_t to) {
    while (server.load() < to)
      if (std::int64_t r = server.count(); r != 0)
        reached.push_back(r);
  };
  up(150);
  // Falling to 50 and climbing to 199 passes 100 a second time, which must add nothing to reached.
  while (server.load() > 50)
    server.uncount();
  up(199);
  EXPECT_EQ(reached, std::vector<std::int64_t>{100});
  up(200);
  up(250);
  EXPECT_EQ(reached, (std::vector<std::int64_t>{100, 200}));
}

// However a connection ends, its tally gives back what it counted, once.
TEST(ConnectionTally, GivesTheCountsBackOnce) {
  ConnCount connections;
  auto stats = std::make_shared<PortStats>(1);
  auto counters = PortStats::OfThread(stats, 0);
  {
    ConnectionTally tally(counters);
    tally.countIn(connections);
    ConnectionTally moved(std::move(tally));
    EXPECT_EQ(connections.load(), 1);
    moved.end();
    EXPECT_EQ(connections.load(), 0);
    EXPECT_EQ(counters->closed.Load(), 1u);
  }
  { ConnectionTally uncounted(counters); }
  EXPECT_EQ(connections.load(), 0);
  EXPECT_EQ(counters->closed.Load(), 2u);
}

} // namespace
} // namespace velkaro::server
