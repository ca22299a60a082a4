#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velkaro {

// The library-wide read time-out that the relay arms its read deadlines from; zero arms none.
// The command sets it whenever it applies a configuration, while every connection reads it, so
// it is one atomic value.
inline std::atomic<std::chrono::nanoseconds> readTimeout{std::chrono::nanoseconds::zero()};

// The time a client has to deliver its IV and whole request header; zero arms no deadline.
// Atomic for the same reason as readTimeout.
inline std::atomic<std::chrono::nanoseconds> requestTimeout{std::chrono::nanoseconds::zero()};

// A time-out of that many seconds; a count too large to represent saturates to zero, which
// means none, rather than wrapping round to a short or negative one. Negative counts are
// refused before they get here and also give none.
std::chrono::nanoseconds timeoutOf(std::int64_t seconds);

} // namespace velkaro
