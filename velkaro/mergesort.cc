#include "velkaro/mergesort.h"

namespace velkaro {

std::vector<std::uint64_t> Sort(std::span<const std::uint64_t> arr, const Comparison &comparison) {
  if (arr.size() < 2)
    return {arr.begin(), arr.end()};
  const std::size_t middle = arr.size() / 2;
  const std::vector<std::uint64_t> left = Sort(arr.first(middle), comparison);
  const std::vector<std::uint64_t> right = Sort(arr.subspan(middle), comparison);
  return merge(left, right, comparison);
}

std::vector<std::uint64_t> merge(std::span<const std::uint64_t> left,
                                 std::span<const std::uint64_t> right,
                                 const Comparison &comparison) {
  std::vector<std::uint64_t> result;
  result.reserve(left.size() + right.size());
  std::size_t l = 0;
  std::size_t r = 0;
  while (l < left.size() && r < right.size()) {
    if (comparison(left[l], right[r]) > 0)
      result.push_back(right[r++]);
    else
      result.push_back(left[l++]);
  }
  result.insert(result.end(), left.begin() + static_cast<std::ptrdiff_t>(l), left.end());
  result.insert(result.end(), right.begin() + static_cast<std::ptrdiff_t>(r), right.end());
  return result;
}

} // namespace velkaro
