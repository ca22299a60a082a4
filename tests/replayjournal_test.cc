/*
 * Checks that the IVs one replay filter remembered can be appended to a journal in batches and
 * folded from it into another filter of the same key. The fixture writes two batches, of two
 * hashes and of one, and keeps the file's bytes. The tests then fold the file, empty it and append
 * again, or damage a copy of the bytes in memory and look at how many IVs were taken before the
 * bad batch.
 */
#include "velkaro/replayjournal.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/tempdir.h"

namespace velkaro {
namespace {

using velkaro::test::ByteVec;
using velkaro::test::PatternBytes;
using velkaro::test::TempDir;

ByteVec iv(std::uint64_t n) { return PatternBytes(16, n); }

constexpr ReplayFilter::Key key = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

ByteVec fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// Two batches of what one filter remembered, journalled and folded into a filter of the same key
// that knew none of them.
class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Before this call the filter keeps nothing for TakeAdded, and the first batch would be empty.
    written.KeepAdded();
    ASSERT_TRUE(written.Remember(iv(1), iv(2)));
    // TakeAdded also empties what was kept, so the second batch holds the hash of iv(3) alone.
    ASSERT_FALSE(journal.Append(written, written.TakeAdded()));
    ASSERT_TRUE(written.Remember(iv(3), {}));
    ASSERT_FALSE(journal.Append(written, written.TakeAdded()));
    bytes = fileBytes(path);
  }

  TempDir dir;
  // Members are initialised in the order declared: path needs dir, and journal needs path.
  const std::string path = dir / "replay.journal";
  ReplayFilter written{1000, key};
  ReplayJournal journal{path};
  ByteVec bytes;
};

TEST_F(JournalTest, FoldsEveryBatchIntoTheFilter) {
  EXPECT_EQ(journal.size(), bytes.size());
  ReplayFilter restored(1000, key);
  Result<std::size_t> folded = FoldReplayJournal(path, restored);
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(*folded, 3u);
  for (int n : {1, 2, 3})
    EXPECT_TRUE(restored.Seen(iv(n))) << n;
  EXPECT_FALSE(restored.Seen(iv(4)));

  ReplayFilter none(1000, key);
  // A journal that does not exist folds as an empty one, without an error.
  Result<std::size_t> missing = FoldReplayJournal(dir / "none", none);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

TEST_F(JournalTest, ClearEmptiesItAndAppendsGoOnBehind) {
  ASSERT_FALSE(journal.Clear());
  EXPECT_EQ(journal.size(), 0u);
  EXPECT_TRUE(fileBytes(path).empty());
  ASSERT_TRUE(written.Remember(iv(4), {}));
  ASSERT_FALSE(journal.Append(written, written.TakeAdded()));
  ReplayFilter restored(1000, key);
  ASSERT_TRUE(FoldReplayJournal(path, restored));
  EXPECT_TRUE(restored.Seen(iv(4)));
  EXPECT_FALSE(restored.Seen(iv(1))) << "was in the file by the Clear";
}

// A batch that cannot be trusted ends the fold; the ones before it count.
TEST_F(JournalTest, StopsAtTheFirstBatchItCannotTrust) {
  // The first batch holds two hashes: 4 + 16 + 16 bytes.
  constexpr std::size_t firstBatch = 36;
  ASSERT_EQ(bytes.size(), firstBatch + 4 + 8 + 16);
  auto flipped = [&](std::size_t at) {
    ByteVec changed = bytes;
    changed[at] ^= 0x01;
    return changed;
  };
  struct Case {
    const char *name;
    ByteVec journal;
    ReplayFilter::Key key;
    std::size_t foldedBefore;
  };
  ReplayFilter::Key otherKey = key;
  otherKey[0] ^= 1;
  // A batch is a 4-byte count, 8 bytes a hash and a 16-byte checksum. Offset 36 + 6 = 42 thus lies
  // in the second batch's hash, and 35 ends the first one's checksum. Byte 3 is the high byte of a
  // little-endian count, where the flip turns 2 into 16,777,218.
  const Case cases[] = {
      {"torn in the last batch", ByteVec(bytes.begin(), bytes.end() - 1), key, 2},
      {"torn in a count", ByteVec(bytes.begin(), bytes.begin() + firstBatch + 2), key, 2},
      {"a hash changed", flipped(firstBatch + 6), key, 2},
      {"a checksum changed", flipped(firstBatch - 1), key, 0},
      {"a count of none",
       [&] {
         ByteVec zero = bytes;
         zero[0] = 0;
         zero[1] = 0;
         return zero;
       }(),
       key, 0},
      {"a count larger than the filter", flipped(3), key, 0},
      {"another filter's journal", bytes, otherKey, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFilter restored(1000, c.key);
    Result<std::size_t> folded = FoldReplayJournal(c.journal, restored);
    ASSERT_FALSE(folded);
    EXPECT_NE(folded.error().message().find(fmt::format("{} IVs taken before it", c.foldedBefore)),
              std::string::npos)
        << folded.error().message();
    // A refused batch must leave none of its hashes in the filter.
    EXPECT_EQ(restored.Entries(), c.foldedBefore);
  }
}

} // namespace
} // namespace velkaro
