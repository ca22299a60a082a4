#include "velkaro/timeouts.h"

#include <limits>

namespace velkaro {

void storeReadTimeout(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t perSecond = 1'000'000'000;
  constexpr std::int64_t limit = std::numeric_limits<nanoseconds::rep>::max() / perSecond;
  nanoseconds timeout = seconds > limit    ? nanoseconds::max()
                        : seconds < -limit ? nanoseconds::min()
                                           : nanoseconds(seconds * perSecond);
  readTimeout.store(timeout);
}

} // namespace velkaro
