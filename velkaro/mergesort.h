#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace velkaro {

// A result above 0 means that the first value sorts after the second.
using Comparison = std::function<std::int64_t(std::uint64_t, std::uint64_t)>;

// Top-down stable merge sort. Peers derive the table cipher with this very order of work, so ties
// must keep their input order.
std::vector<std::uint64_t> Sort(std::span<const std::uint64_t> arr, const Comparison &comparison);

} // namespace velkaro
