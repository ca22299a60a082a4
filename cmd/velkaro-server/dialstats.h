#pragma once

#include <array>

#include "velkaro-server/threadstats.h"
#include "velkaro/counter.h"
#include "velkaro/histogram.h"
#include "velkaro/resolver.h"

namespace velkaro::server {

// How one I/O thread's lookups ended and took, and how long its dials took from the request to
// the connect that won.
class DialStats final : public ThreadStats<DialStats> {
public:
  using ThreadStats::ThreadStats;

  std::array<Counter, lookupResultLabels.size()> lookups;
  DurationHistogram lookupSeconds;  // lookups the cache did not answer
  DurationHistogram connectSeconds; // dials that connected, their names' lookups included
};

} // namespace velkaro::server
