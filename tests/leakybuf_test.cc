/*
 * Checks a pool of fixed-size byte buffers, first as a standalone object and then through the
 * per-thread instance that pooled handles draw on. Get reuses an idle buffer or makes a zeroed
 * one, and Put keeps it up to the capacity. The per-thread tests compare idle counts before and
 * after, because that pool may already hold buffers from earlier tests on the same thread.
 */
#include "velkaro/leakybuf.h"
#include "velkaro/threadcontext.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(LeakyBufTest, EmptyPoolMakesZeroedBufferOfItsSize) {
  LeakyBuf pool(2048, 4096);
  Buffer b = pool.Get();
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(LeakyBufTest, PutThenGetReturnsTheSameBufferUncleared) {
  LeakyBuf pool(2048, 4096);
  Buffer b = pool.Get();
  // A new buffer is all zeros, so nonzero marks at both ends reveal any clearing on reuse.
  b[0] = 0xab;
  b[4095] = 0xcd;
  const std::uint8_t *storage = b.data();
  pool.Put(std::move(b));
  Buffer again = pool.Get();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again[0], 0xab);
  EXPECT_EQ(again[4095], 0xcd);
}

TEST(LeakyBufTest, KeepsAtMostItsCapacityAndDropsTheRest) {
  LeakyBuf pool(2048, 4096);
  // Holding all 3000 keeps the pool empty, so each Get makes a new buffer; putting them back later
  // drops 3000 - 2048 = 952.
  std::vector<Buffer> taken;
  for (int i = 0; i < 3000; ++i)
    taken.push_back(pool.Get());
  EXPECT_EQ(pool.idle(), 0u);
  const std::uint8_t *first = taken.front().data();
  const std::uint8_t *last = taken.back().data();
  for (Buffer &b : taken)
    pool.Put(std::move(b));
  EXPECT_EQ(pool.idle(), 2048u);

  // The oldest idle buffer comes out first; the ones put into a full pool are gone.
  Buffer b = pool.Get();
  EXPECT_EQ(b.data(), first);
  std::vector<const std::uint8_t *> kept;
  for (int i = 0; i < 2047; ++i)
    kept.push_back(pool.Get().data());
  EXPECT_EQ(std::count(kept.begin(), kept.end(), last), 0);
  EXPECT_EQ(pool.idle(), 0u);
}

// Every thread takes from a pool of its own, so the pool needs no lock and two threads never
// share a buffer.
TEST(LeakyBufTest, EachThreadHasItsOwnPool) {
  // Leaves at least one idle buffer here, so a count of 0 in the other thread can't come from
  // sharing this pool.
  ThreadContext::buffers().Put(ThreadContext::buffers().Get());
  const std::size_t idleHere = ThreadContext::buffers().idle();
  const LeakyBuf *here = &ThreadContext::buffers();
  const LeakyBuf *there = nullptr;
  std::size_t idleThere = 1;
  std::thread([&] {
    there = &ThreadContext::buffers();
    idleThere = ThreadContext::buffers().idle();
    PooledBuffer b = PooledBuffer::Take();
    EXPECT_EQ(b.bytes().size(), leakyBufSize);
  }).join();
  EXPECT_NE(here, there);
  EXPECT_EQ(idleThere, 0u);
  EXPECT_EQ(ThreadContext::buffers().idle(), idleHere);
}

TEST(LeakyBufTest, PooledBufferGoesBackOnceWhenItsHandleGoes) {
  // With one buffer surely idle, Take draws from the pool and idle - 1 can't wrap below zero.
  ThreadContext::buffers().Put(ThreadContext::buffers().Get());
  const std::size_t idle = ThreadContext::buffers().idle();
  {
    PooledBuffer b = PooledBuffer::Take();
    EXPECT_EQ(ThreadContext::buffers().idle(), idle - 1);
    PooledBuffer moved = std::move(b);
    EXPECT_TRUE(b.empty());
    moved.Release();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(ThreadContext::buffers().idle(), idle);
  }
  // Both handles have now been destroyed while empty; a second return would make this idle + 1.
  EXPECT_EQ(ThreadContext::buffers().idle(), idle);
}

using LeakyBufDeathTest = ::testing::Test;

TEST_F(LeakyBufDeathTest, WrongSizedBufferStopsTheProcess) {
  LeakyBuf pool(2048, 4096);
  EXPECT_DEATH(pool.Put(Buffer(100)), "invalid buffer size that's put into leaky buffer");
  // This one came from the pool at full size, so the check must look at the size at Put.
  Buffer shortened = pool.Get();
  shortened.resize(100);
  EXPECT_DEATH(pool.Put(std::move(shortened)), "invalid buffer size that's put into leaky buffer");
}

} // namespace
} // namespace velkaro
