#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "velkaro/counter.h"

namespace velkaro {

// Upper bounds, in seconds, of the buckets of the durations the server reports: from a cached
// name's millisecond to a connect that takes seconds.
inline constexpr std::array<double, 13> durationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Upper bounds, in seconds, of the buckets of how long tunnels last: from a page fetched in a
// second to a connection held open for a day.
inline constexpr std::array<double, 10> lifetimeBuckets = {1,   5,    15,   60,    300,
                                                           900, 1800, 3600, 14400, 86400};

// A histogram's figures added up, with cumulative buckets as the exposition wants them.
template <const auto &Bounds> struct HistogramTotalsOver {
  std::array<std::uint64_t, Bounds.size()> buckets{}; // observations at most the bound
  std::uint64_t count = 0;
  double sum = 0; // seconds
};

// Durations as one thread observes them and any thread may read: its counters take no locked
// instruction.
template <const auto &Bounds> class HistogramOver {
public:
  using Totals = HistogramTotalsOver<Bounds>;

  void Observe(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    std::size_t bucket = 0;
    while (bucket < Bounds.size() && seconds > Bounds[bucket])
      ++bucket;
    counts_[bucket].Add(1);
    nanoseconds_.Add(static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
  }

  void AddTo(Totals &totals) const {
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < Bounds.size(); ++i) {
      below += counts_[i].Load();
      totals.buckets[i] += below;
    }
    totals.count += below + counts_.back().Load();
    totals.sum += static_cast<double>(nanoseconds_.Load()) / 1e9;
  }

private:
  std::array<Counter, Bounds.size() + 1> counts_; // the last beyond every bound
  Counter nanoseconds_;
};

using DurationHistogram = HistogramOver<durationBuckets>;
using HistogramTotals = DurationHistogram::Totals;
using LifetimeHistogram = HistogramOver<lifetimeBuckets>;
using LifetimeTotals = LifetimeHistogram::Totals;

} // namespace velkaro
