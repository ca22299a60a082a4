#include "velkaro/timeouts.h"

#include <limits>

namespace velkaro {

std::chrono::nanoseconds timeoutOf(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t perSecond = 1'000'000'000;
  // Half the clock's range: a deadline is now plus the time-out, and now must fit beside it.
  constexpr std::int64_t limit = std::numeric_limits<nanoseconds::rep>::max() / 2 / perSecond;
  if (seconds <= 0 || seconds > limit)
    return nanoseconds::zero();
  return nanoseconds(seconds * perSecond);
}

std::chrono::nanoseconds readTimeoutOf(const Config &settings) {
  return timeoutOf(settings.Timeout);
}

std::chrono::nanoseconds requestTimeoutOf(const Config &settings) {
  return timeoutOf(settings.RequestTimeout.value_or(settings.Timeout));
}

} // namespace velkaro
