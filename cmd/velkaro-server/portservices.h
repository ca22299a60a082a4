#pragma once

#include <memory>

#include "velkaro-server/conncount.h"
#include "velkaro-server/currentconfig.h"
#include "velkaro-server/firsttoshed.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/replaymemory.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

// What every port shares with the others; the Server owns all of it.
struct PortServices {
  IoThreads &threads;
  const CurrentConfig &config;
  ConnCount &connections;
  ReplayMemory &replayMemory;
  Metrics &metrics;
  DebugLog debug;
  FirstToShed &firstToShed;
};

} // namespace velkaro::server
