#include "velkaro/mergesort.h"

#include <algorithm>

namespace velkaro {

namespace {

// left then right merged into out, which has room for both; on a tie the left value comes first.
void merge(std::span<const std::uint64_t> left, std::span<const std::uint64_t> right,
           const Comparison &comparison, std::uint64_t *out) {
  std::size_t l = 0;
  std::size_t r = 0;
  while (l < left.size() && r < right.size()) {
    if (comparison(left[l], right[r]) > 0)
      *out++ = right[r++];
    else
      *out++ = left[l++];
  }
  out = std::copy(left.begin() + static_cast<std::ptrdiff_t>(l), left.end(), out);
  std::copy(right.begin() + static_cast<std::ptrdiff_t>(r), right.end(), out);
}

// Sorts values in place, top-down, with scratch of the same length: one allocation per Sort
// instead of one per merge, the same halves and the same order of merging.
void sortRange(std::span<std::uint64_t> values, std::span<std::uint64_t> scratch,
               const Comparison &comparison) {
  if (values.size() < 2)
    return;
  const std::size_t middle = values.size() / 2;
  sortRange(values.first(middle), scratch.first(middle), comparison);
  sortRange(values.subspan(middle), scratch.subspan(middle), comparison);
  merge(values.first(middle), values.subspan(middle), comparison, scratch.data());
  std::copy(scratch.begin(), scratch.end(), values.begin());
}

} // namespace

std::vector<std::uint64_t> Sort(std::span<const std::uint64_t> arr, const Comparison &comparison) {
  std::vector<std::uint64_t> sorted(arr.begin(), arr.end());
  std::vector<std::uint64_t> scratch(arr.size());
  sortRange(sorted, scratch, comparison);
  return sorted;
}

} // namespace velkaro
