/*
 * Checks Sort with a comparator that returns a signed difference: on small tables, on 1000 values
 * against std::stable_sort, and on inputs aimed at the merge step. Tied values that differ show
 * whether input order survives.
 */
#include "velkaro/mergesort.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using Values = std::vector<std::uint64_t>;

// Orders by tens only, so values of one decade tie and must keep their input order.
std::int64_t byTens(std::uint64_t x, std::uint64_t y) {
  // The casts come before the subtraction because an unsigned 1 - 2 would wrap; a quotient by ten
  // always fits the signed type.
  return static_cast<std::int64_t>(x / 10) - static_cast<std::int64_t>(y / 10);
}

TEST(MergeSortTest, SortsAscendingAndKeepsTiesInInputOrder) {
  struct Case {
    Values input, sorted;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{7}, {7}},
      {{25, 21}, {25, 21}},
      {{25, 21, 13, 29, 11}, {13, 11, 25, 21, 29}},
      {{39, 5, 31, 2, 38, 9, 30}, {5, 2, 9, 39, 31, 38, 30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(Sort(c.input, byTens), c.sorted);
  }
}

TEST(MergeSortTest, AgreesWithAStableSortOnLongInput) {
  Values input(1000);
  // 7919 shares no factor with 1000, so this yields each of 0 to 999 once, ten to a decade.
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = (i * 7919) % 1000;
  Values expected = input;
  std::stable_sort(expected.begin(), expected.end(),
                   [](std::uint64_t x, std::uint64_t y) { return byTens(x, y) < 0; });
  EXPECT_EQ(Sort(input, byTens), expected);
}

// The halves of the last merge are {12, 30} and {15, 21, 40}, or {1, 3} and {2, 4}.
TEST(MergeSortTest, TakesTheLeftOnTiesAndTheRightOnlyWhenTheLeftSortsAfter) {
  const auto tie = [](std::uint64_t, std::uint64_t) -> std::int64_t { return 0; };
  EXPECT_EQ(Sort(Values{1, 3, 2, 4}, tie), (Values{1, 3, 2, 4}));
  // 12 ties with 15 and goes first; then 15 and 21 pass 30.
  EXPECT_EQ(Sort(Values{12, 30, 15, 21, 40}, byTens), (Values{12, 15, 21, 30, 40}));
  EXPECT_EQ(Sort(Values{15, 21, 40}, byTens), (Values{15, 21, 40}));
}

} // namespace
} // namespace velkaro
