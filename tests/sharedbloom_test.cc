#include "velkaro-server/sharedbloom.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/redis.h"

namespace velkaro::server {
namespace {

using velkaro::test::ByteVec;
using velkaro::test::PatternBytes;
using velkaro::test::RedisServer;

ByteVec iv(std::uint64_t n) { return PatternBytes(16, n); }

const std::vector<std::string> threeNodes = {"10.0.0.1:6379", "10.0.0.2:6379", "unix:/run/r.sock"};

TEST(SharedBloomTest, SizedForTheCapacityAtTheLocalRate) {
  // 30.4 bits and 21 hashes per IV: 4.6e-7 per full generation, the local filter's rate.
  const SharedBloom million("secret", 1'000'000);
  EXPECT_EQ(million.hashCount(), 21);
  EXPECT_EQ(million.slices(), 58u);
  EXPECT_EQ(million.sliceBytes() + 10, 64u * 1024) << "an allocation of exactly 64 KiB";
  const SharedBloom small("secret", 1000);
  EXPECT_EQ(small.slices(), 1u);
  EXPECT_EQ(small.sliceBytes(), 3797u);
}

// The same secret gives every server of the fleet the same node and bits; another secret gives
// others, so that nobody without it can aim IVs at chosen bits.
TEST(SharedBloomTest, PositionsComeFromTheSecret) {
  const SharedBloom a("fleet secret", 1'000'000), b("fleet secret", 1'000'000);
  const SharedBloom other("another secret", 1'000'000);
  int sameElsewhere = 0;
  for (std::uint64_t n = 0; n < 100; ++n) {
    const SharedBloom::Probe pa = a.Locate(iv(n), threeNodes);
    const SharedBloom::Probe pb = b.Locate(iv(n), threeNodes);
    EXPECT_EQ(pa.node, pb.node);
    EXPECT_EQ(pa.slice, pb.slice);
    EXPECT_EQ(pa.bits, pb.bits);
    ASSERT_EQ(pa.bits.size(), 21u);
    EXPECT_LT(pa.slice, a.slices());
    for (std::uint64_t bit : pa.bits)
      EXPECT_LT(bit, a.sliceBytes() * 8);
    EXPECT_EQ(std::set<std::uint64_t>(pa.bits.begin(), pa.bits.end()).size(), pa.bits.size())
        << "21 distinct bits";
    sameElsewhere += other.Locate(iv(n), threeNodes).bits == pa.bits;
  }
  EXPECT_EQ(sameElsewhere, 0);
  EXPECT_NE(a.Key(7, 1), other.Key(7, 1)) << "fleets of other secrets share no key";
  EXPECT_NE(a.Key(7, 1), SharedBloom("fleet secret", 2000).Key(7, 1)) << "nor of other shapes";
}

// Rendezvous: the nodes share the IVs evenly, their order does not matter, and removing a node
// moves only the IVs it had.
TEST(SharedBloomTest, RendezvousMovesOnlyTheShareOfANodeRemoved) {
  const SharedBloom bloom("secret", 1000);
  std::vector<std::string> reversed(threeNodes.rbegin(), threeNodes.rend());
  const std::vector<std::string> two = {threeNodes[0], threeNodes[2]};
  std::map<std::string, int> share;
  constexpr int ivs = 30'000;
  for (int n = 0; n < ivs; ++n) {
    const std::string &node = threeNodes[bloom.Locate(iv(n), threeNodes).node];
    ++share[node];
    ASSERT_EQ(reversed[bloom.Locate(iv(n), reversed).node], node);
    const std::string &afterRemoval = two[bloom.Locate(iv(n), two).node];
    if (node != threeNodes[1]) {
      ASSERT_EQ(afterRemoval, node) << n;
    }
  }
  for (const auto &[node, count] : share)
    EXPECT_NEAR(count, ivs / 3, ivs / 30) << node;
}

// The script against a real Redis: test-and-set in the current generation, test in the previous
// one, the slice made whole at its exact size with its expiry.
TEST(SharedBloomTest, ScriptTestsAndSetsAcrossTwoGenerations) {
  const RedisServer redis;
  const SharedBloom bloom("secret", 1000);
  constexpr std::uint64_t window = 1000;
  ASSERT_EQ(redis.Command({"SCRIPT", "LOAD", SharedBloom::Script()}), SharedBloom::ScriptSHA1());
  auto check = [&](std::uint64_t n, std::uint64_t generation) {
    const SharedBloom::Probe probe = bloom.Locate(iv(n), {threeNodes.begin(), 1});
    return redis.Formatted(bloom.Check(probe, generation, window));
  };
  // Generations far in the future, so that their expiry lies ahead.
  constexpr std::uint64_t g = 100'000'000;
  EXPECT_EQ(check(1, g), "0") << "new";
  EXPECT_EQ(check(1, g), "1") << "seen in the current generation";
  EXPECT_EQ(check(2, g), "0");
  EXPECT_EQ(check(1, g + 1), "1") << "seen in the previous generation";
  EXPECT_EQ(check(2, g + 2), "0") << "two generations later: forgotten";
  EXPECT_EQ(check(1, g + 2), "1") << "the check in g + 1 set it again";

  EXPECT_EQ(redis.Command({"STRLEN", bloom.Key(g, 0)}), std::to_string(bloom.sliceBytes()));
  EXPECT_EQ(redis.Command({"EXPIRETIME", bloom.Key(g, 0)}), std::to_string((g + 2) * window));
}

} // namespace
} // namespace velkaro::server
