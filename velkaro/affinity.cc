/*
 * Counts the CPUs in the calling thread's affinity mask, or gives 1 if that fails.
 */
#include "velkaro/affinity.h"

#include <sched.h>

namespace velkaro {

std::int64_t AllowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return 1;
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? count : 1;
}

} // namespace velkaro
