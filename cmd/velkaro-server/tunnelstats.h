#pragma once

#include "velkaro-server/threadstats.h"
#include "velkaro/histogram.h"

namespace velkaro::server {

// How long one I/O thread's tunnels took to set up and lasted; per thread rather than per port,
// so that a port a reload removes takes no observations with it.
class TunnelStats final : public ThreadStats<TunnelStats> {
public:
  using ThreadStats::ThreadStats;

  DurationHistogram setupSeconds; // from the accept to the first byte relayed
  LifetimeHistogram lifeSeconds;  // from the accept to the end of both ways
};

} // namespace velkaro::server
