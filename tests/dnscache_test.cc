/*
 * Checks expiry, negative answers, eviction and resetting of a bounded cache of name lookups. Put
 * takes the moment an answer expires and Find the moment to judge it by, so the tests move time by
 * arithmetic instead of sleeping. Each test builds its own cache, so none depends on another's
 * entries.
 */
#include "velkaro/dnscache.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using namespace std::chrono_literals;
using Clock = DnsCache::Clock;

DnsAnswer answer(const char *address) {
  return DnsAnswer{std::make_shared<const Addresses>(Addresses{asio::ip::make_address(address)}),
                   {}};
}

TEST(DnsCache, KeepsAnAnswerUntilItExpires) {
  DnsCache cache(10);
  const Clock::time_point now = Clock::now();
  cache.Put("a.test", answer("192.0.2.1"), now + 5s);
  const DnsAnswer *found = cache.Find("a.test", now + 4s);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->addresses->front(), asio::ip::make_address("192.0.2.1"));
  // The expiry moment itself is already too late: an answer put for now + 5s is found at now + 4s
  // but not at now + 5s.
  EXPECT_EQ(cache.Find("a.test", now + 5s), nullptr);
  EXPECT_EQ(cache.size(), 0u) << "an expired answer is dropped when found";
  EXPECT_EQ(cache.Find("b.test", now), nullptr);
}

TEST(DnsCache, ANegativeAnswerKeepsItsError) {
  DnsCache cache(10);
  const Clock::time_point now = Clock::now();
  // A failed lookup is cached as null addresses plus an error, so a hit alone does not mean there
  // are addresses to read.
  cache.Put("nx.test", DnsAnswer{nullptr, Error(std::string("Domain name not found"))}, now + 30s);
  const DnsAnswer *found = cache.Find("nx.test", now);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->addresses, nullptr);
  EXPECT_EQ(found->error.message(), "Domain name not found");
}

TEST(DnsCache, DropsTheLeastRecentlyUsedAtItsBound) {
  DnsCache cache(2);
  const Clock::time_point now = Clock::now();
  cache.Put("a.test", answer("192.0.2.1"), now + 60s);
  cache.Put("b.test", answer("192.0.2.2"), now + 60s);
  ASSERT_NE(cache.Find("a.test", now), nullptr); // b is now the least recently used
  cache.Put("c.test", answer("192.0.2.3"), now + 60s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.Find("a.test", now), nullptr);
  EXPECT_EQ(cache.Find("b.test", now), nullptr);
  EXPECT_NE(cache.Find("c.test", now), nullptr);

  // A name put again replaces its answer and takes no second place.
  cache.Put("c.test", answer("192.0.2.4"), now + 60s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Find("c.test", now)->addresses->front(), asio::ip::make_address("192.0.2.4"));
}

TEST(DnsCache, ABoundOfZeroKeepsNothingAndAResetForgetsAll) {
  DnsCache off(0);
  off.Put("a.test", answer("192.0.2.1"), Clock::now() + 60s);
  EXPECT_EQ(off.size(), 0u);

  DnsCache cache(5);
  cache.Put("a.test", answer("192.0.2.1"), Clock::now() + 60s);
  // Reset empties the cache and also replaces its bound: with 5 lowered to 1, the two Puts below
  // leave one entry instead of two.
  cache.Reset(1);
  EXPECT_EQ(cache.Find("a.test", Clock::now()), nullptr);
  cache.Put("a.test", answer("192.0.2.1"), Clock::now() + 60s);
  cache.Put("b.test", answer("192.0.2.2"), Clock::now() + 60s);
  EXPECT_EQ(cache.size(), 1u);
}

} // namespace
} // namespace velkaro
