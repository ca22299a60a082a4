#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velkaro {

// The library-wide read time-out that every read deadline is armed from; zero arms none. The
// command sets it whenever it applies a configuration, while every connection reads it, so it is
// one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

// Sets readTimeout to the given number of seconds; a count too large for the duration saturates
// instead of wrapping round to a short or negative time-out.
void storeReadTimeout(std::int64_t seconds);

} // namespace velkaro
