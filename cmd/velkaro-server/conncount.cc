/*
 * Counts under a lock, so two threads cannot both report one threshold: reaching 100 returns 100
 * and moves the next to 200.
 */
#include "velkaro-server/conncount.h"

namespace velkaro::server {

std::int64_t ConnCount::count() {
  std::lock_guard lock(countMutex_);
  const std::int64_t count = connCnt_.fetch_add(1) + 1;
  if (count < nextLogConnCnt_)
    return 0;
  const std::int64_t reached = nextLogConnCnt_;
  nextLogConnCnt_ += 100;
  return reached;
}

} // namespace velkaro::server
