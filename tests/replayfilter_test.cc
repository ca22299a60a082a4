#include "velkaro/replayfilter.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/bytes.h"
#include "support/client.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using velkaro::test::ByteVec;
using velkaro::test::PatternBytes;
using velkaro::test::TempDir;

ByteVec iv(std::uint64_t n) { return PatternBytes(16, n); }

// A false positive is a matter of chance under a random key; a fixed one makes each run the same.
constexpr ReplayFilter::Key fixedKey = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2};

TEST(ReplayFilterTest, RefusesAClientIVSeenBeforeFromEitherSide) {
  ReplayFilter filter(1000);
  EXPECT_TRUE(filter.Remember(iv(1), iv(2)));
  EXPECT_FALSE(filter.Remember(iv(1), iv(3))) << "a replayed client IV";
  EXPECT_FALSE(filter.Remember(iv(2), iv(4))) << "the server's own IV reflected back";
  EXPECT_TRUE(filter.Remember(iv(4), {})) << "the server IV of a refused connection, never sent";
  EXPECT_TRUE(filter.Remember(iv(5), {}));
  EXPECT_TRUE(filter.Remember(PatternBytes(8, 1), {})) << "a shorter IV is another IV";
}

// A batch of datagrams' IVs is checked as one after the other would be, across more than one
// lock's worth of them: one seen before and repeats inside the batch are refused, the rest kept.
TEST(ReplayFilterTest, RemembersABatchAsOneAfterTheOther) {
  ReplayFilter filter(1000);
  ASSERT_TRUE(filter.Remember(iv(7), {}));
  std::vector<ByteVec> ivs;
  for (std::uint64_t n = 0; n < 100; ++n)
    ivs.push_back(iv(n));
  ivs.push_back(iv(3));
  ivs.push_back(iv(90));
  const std::vector<ConstBytes> batch(ivs.begin(), ivs.end());
  std::array<bool, 102> fresh{};
  filter.RememberEach(batch, fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i)
    EXPECT_EQ(fresh[i], i != 7 && i < 100) << i;
  EXPECT_TRUE(filter.Seen(iv(60)));
  EXPECT_FALSE(filter.Remember(iv(99), {}));
}

TEST(ReplayFilterTest, SeenOnlyLooks) {
  ReplayFilter filter(1000);
  EXPECT_FALSE(filter.Seen(iv(1)));
  EXPECT_FALSE(filter.Seen(iv(1))) << "looking did not remember it";
  ASSERT_TRUE(filter.Remember(iv(1), iv(2)));
  EXPECT_TRUE(filter.Seen(iv(1)));
  EXPECT_TRUE(filter.Seen(iv(2)));
}

// What is taken, folded into a filter of the same key, makes it remember the same IVs; only the
// newest two generations' worth is kept for the taking.
TEST(ReplayFilterTest, AddedHashesCarryWhatWasRemembered) {
  ReplayFilter filter(100, fixedKey);
  ASSERT_TRUE(filter.Remember(iv(1), {}));
  EXPECT_TRUE(filter.TakeAdded().empty()) << "nothing kept before KeepAdded";
  filter.KeepAdded();
  for (std::uint64_t n = 2; n < 2 + 250; ++n)
    ASSERT_TRUE(filter.Remember(iv(n), {}));
  const std::vector<std::uint64_t> added = filter.TakeAdded();
  EXPECT_GE(added.size(), 100u);
  EXPECT_LE(added.size(), 200u);
  EXPECT_TRUE(filter.TakeAdded().empty());

  ReplayFilter restored(100, fixedKey);
  restored.AddHashes(added);
  EXPECT_TRUE(restored.Seen(iv(251)));
  EXPECT_TRUE(restored.Seen(iv(251 - 99)));
  EXPECT_FALSE(restored.Seen(iv(1)));
}

// Ping-pong: the last capacity IVs are always remembered; once two generations have filled
// after an IV, it is forgotten.
TEST(ReplayFilterTest, RemembersAtLeastTheLastCapacityIVs) {
  constexpr std::uint32_t capacity = 500;
  ReplayFilter filter(capacity, fixedKey);
  for (std::uint32_t i = 0; i < 3 * capacity; ++i) {
    ASSERT_TRUE(filter.Remember(iv(10'000 + i), {})) << i;
    // The IV that came capacity connections ago is still there, whatever the turn.
    if (i >= capacity) {
      ASSERT_FALSE(filter.Remember(iv(10'000 + i - capacity + 1), {})) << i;
    }
  }
  int forgotten = 0;
  for (std::uint32_t i = 0; i < capacity / 2; ++i)
    forgotten += filter.Remember(iv(10'000 + i), {});
  EXPECT_EQ(forgotten, static_cast<int>(capacity / 2));
}

TEST(ReplayFilterTest, FalsePositivesStayRareAtCapacity) {
  constexpr std::uint32_t capacity = 20'000;
  ReplayFilter filter(capacity, fixedKey);
  // Filling both generations, then probing with both full: the worst case. At the filter's
  // 4.6e-7 per full generation the whole run expects 0.2 refusals; a broken filter refuses
  // hundreds.
  int refused = 0;
  for (std::uint32_t i = 0; i < 2 * capacity; ++i)
    refused += !filter.Remember(iv(i), {});
  for (std::uint32_t i = 0; i < 200'000; ++i)
    refused += !filter.Remember(iv(1'000'000 + i), {});
  EXPECT_LE(refused, 3);
}

TEST(ReplayFilterTest, ConcurrentConnectionsNeverAcceptOneIVTwice) {
  ReplayFilter filter(100'000);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < 5000; ++i)
        accepted += filter.Remember(iv(i), {});
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(accepted.load(), 5000);
}

TEST(ReplayFilterTest, SavedFileRestoresTheFilter) {
  const TempDir dir;
  const std::string path = dir / "replay";
  ReplayFilter filter(1000);
  ASSERT_TRUE(filter.Remember(iv(1), iv(2)));
  ASSERT_FALSE(SaveReplayFile(filter, path));

  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left behind";

  Result<std::unique_ptr<ReplayFilter>> loaded = LoadReplayFile(path, 1000);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)->Remember(iv(1), {}));
  EXPECT_FALSE((*loaded)->Remember(iv(2), {}));
  EXPECT_TRUE((*loaded)->Remember(iv(3), {}));

  Result<std::unique_ptr<ReplayFilter>> missing = LoadReplayFile(dir / "none", 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

TEST(ReplayFilterTest, RefusesFilesItCannotTrust) {
  ReplayFilter filter(1000);
  ASSERT_TRUE(filter.Remember(iv(1), {}));
  const std::vector<std::uint8_t> good = filter.Serialize();
  ASSERT_TRUE(ReplayFilter::Deserialize(good, 1000));

  auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(good.begin(), good.begin() + size);
  };
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  struct Case {
    const char *name;
    std::vector<std::uint8_t> file;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"empty", {}, 1000},
      {"not a replay file", std::vector<std::uint8_t>(good.size(), 'x'), 1000},
      {"another capacity", good, 2000},
      {"another version", flipped(8), 1000},
      {"header byte changed", flipped(40), 1000},
      {"filter bit changed", flipped(good.size() / 2), 1000},
      {"checksum changed", flipped(good.size() - 1), 1000},
      {"truncated in the header", cut(20), 1000},
      {"truncated in the bits", cut(good.size() / 2), 1000},
      {"truncated checksum", cut(good.size() - 1), 1000},
      {"longer", longer, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReplayFilter::Deserialize(c.file, c.capacity));
  }
}

} // namespace
} // namespace velkaro
